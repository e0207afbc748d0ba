#include "access/commands.hpp"

#include "access/accounts.hpp"
#include "access/crypto.hpp"
#include "access/password_hash.hpp"
#include "base/json_string.hpp"
#include "platform/standard_streams.hpp"

namespace planomat::access {
namespace {

constexpr std::string_view kUsage =
    "Aufruf: planomat                      startet den Dienst\n"
    "        planomat hash-password        liest ein Passwort und gibt seinen Argon2id-Hash aus\n"
    "        planomat new-token NAME ROLLE  erzeugt einen API-Token (viewer, operator, admin)\n";

int refuse(std::string_view message) {
  platform::writeStandardError(std::string(message));
  return 1;
}

int hashPasswordCommand() {
  auto password = platform::readSecretLine();
  if (!password || password->empty()) return refuse("Kein Passwort gelesen.\n");
  auto hash = hashPassword(*password);
  if (!hash) return refuse("Hash fehlgeschlagen: " + hash.error().message + "\n");
  platform::writeStandardOutput(*hash + "\n");
  return 0;
}

int newTokenCommand(const std::string& name, const std::string& role) {
  if (name.empty()) return refuse("Der Name darf nicht leer sein.\n");
  if (!parseRole(role)) return refuse("Unbekannte Rolle (viewer, operator oder admin).\n");
  auto token = newApiToken();
  if (!token) return refuse("Token nicht erzeugt: " + token.error().message + "\n");
  platform::writeStandardOutput(
      "Token (wird nur jetzt angezeigt): " + *token + "\n" +
      "Eintrag für \"tokens\" in tasks.json:\n" + "{\"name\": " + jsonString(name) +
      ", \"sha256\": \"" + toHex(sha256(*token)) + "\", \"role\": " + jsonString(role) + "}\n");
  return 0;
}

}  // namespace

std::optional<int> runCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  if (arguments.size() == 1 && arguments[0] == "hash-password") return hashPasswordCommand();
  if (arguments.size() == 3 && arguments[0] == "new-token") {
    return newTokenCommand(arguments[1], arguments[2]);
  }
  return refuse(kUsage);
}

}  // namespace planomat::access
