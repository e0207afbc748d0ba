#include "store/run_settings_json.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "base/ascii.hpp"
#include "base/json_string.hpp"
#include "logging/log.hpp"
#include "platform/environment.hpp"
#include "platform/platform.hpp"

namespace planomat {
namespace {

namespace json = boost::json;

constexpr std::string_view kArguments = kRunSettingKeys[0];
constexpr std::string_view kEnvironment = kRunSettingKeys[1];
constexpr std::string_view kWorkingDir = kRunSettingKeys[2];
constexpr std::string_view kInterpreter = kRunSettingKeys[3];
constexpr std::string_view kSuccessCodes = kRunSettingKeys[4];

std::string keyText(std::string_view key) { return "\"" + std::string(key) + "\""; }

bool holdsZero(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view textOf(const json::string& text) { return {text.data(), text.size()}; }

// The member's value, or none when it is missing or null.
const json::value* given(const json::object& members, std::string_view key) {
  auto found = members.find(key);
  if (found == members.end() || found->value().is_null()) return nullptr;
  return &found->value();
}

Result<> readArguments(const json::value& value, RunSettings& settings) {
  const std::string must =
      keyText(kArguments) + " muss eine Liste von Texten ohne Nullzeichen sein";
  if (!value.is_array()) return fail(ErrorKind::faulty, must);
  for (const json::value& element : value.get_array()) {
    if (!element.is_string() || holdsZero(textOf(element.get_string()))) {
      return fail(ErrorKind::faulty, must);
    }
    settings.Arguments.emplace_back(textOf(element.get_string()));
  }
  return {};
}

Result<> readEnvironment(const json::value& value, RunSettings& settings) {
  if (!value.is_object()) {
    return fail(ErrorKind::faulty, keyText(kEnvironment) +
                                       " muss ein Objekt aus Namen und Texten " +
                                       "sein, wie {\"NAME\": \"Wert\"}");
  }
  for (const auto& member : value.get_object()) {
    std::string name(member.key());
    if (!member.value().is_string()) {
      return fail(ErrorKind::faulty, keyText(kEnvironment) + ": der Wert von " + quoteText(name) +
                                         " muss ein Text sein");
    }
    platform::EnvironmentVariables one = {{name, std::string(textOf(member.value().get_string()))}};
    if (platform::invalidEnvironmentVariable(one)) {
      return fail(ErrorKind::faulty,
                  keyText(kEnvironment) + ": " + quoteText(name) +
                      " taugt nicht als Variable (der Name ist leer oder enthält \"=\" oder ein " +
                      "Nullzeichen, oder der Wert enthält ein Nullzeichen)");
    }
    // Windows knows no two variables whose names differ in letter case alone.
    bool twice = std::ranges::any_of(settings.Environment, [&](const auto& variable) {
      return ascii::equalsIgnoringCase(variable.name, name);
    });
    if (twice) {
      return fail(ErrorKind::faulty,
                  keyText(kEnvironment) + ": " + quoteText(name) + " steht zweimal darin");
    }
    settings.Environment.push_back(std::move(one.front()));
  }
  return {};
}

Result<std::string> readText(const json::value& value, std::string_view key) {
  if (!value.is_string() || holdsZero(textOf(value.get_string()))) {
    return fail(ErrorKind::faulty, keyText(key) + " muss ein Text ohne Nullzeichen sein");
  }
  return std::string(textOf(value.get_string()));
}

Result<> readInterpreter(const json::value& value, RunSettings& settings) {
  auto text = readText(value, kInterpreter);
  if (!text) return std::unexpected(text.error());
  bool named =
      ascii::equalsIgnoringCase(*text, "pwsh") || ascii::equalsIgnoringCase(*text, "powershell");
  if (!text->empty() && !named && !platform::isAbsolutePath(*text)) {
    return fail(ErrorKind::faulty, keyText(kInterpreter) +
                                       " muss \"pwsh\", \"powershell\" oder ein absoluter Pfad "
                                       "sein, nicht " +
                                       quoteText(*text));
  }
  settings.Interpreter = std::move(*text);
  return {};
}

Result<> readSuccessCodes(const json::value& value, RunSettings& settings) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  const std::string must = keyText(kSuccessCodes) +
                           " muss eine nicht leere Liste ganzer Zahlen von 0 bis " +
                           std::to_string(kLargest) + " sein";
  if (!value.is_array() || value.get_array().empty()) return fail(ErrorKind::faulty, must);
  std::vector<std::uint32_t> codes;
  for (const json::value& element : value.get_array()) {
    bool inRange = (element.is_uint64() && element.get_uint64() <= kLargest) ||
                   (element.is_int64() && element.get_int64() >= 0 &&
                    static_cast<std::uint64_t>(element.get_int64()) <= kLargest);
    if (!inRange) return fail(ErrorKind::faulty, must);
    codes.push_back(static_cast<std::uint32_t>(element.to_number<std::uint64_t>()));
  }
  settings.SuccessCodes = std::move(codes);
  return {};
}

void appendIndented(std::string& out, const json::value& value, std::size_t level);

void indent(std::string& out, std::size_t level) { out.append(2 * level, ' '); }

// An array or object opened at `level`: its elements one to a line, one level deeper.
template <typename Container, typename Element>
void appendContainer(std::string& out, const Container& container, std::size_t level, char open,
                     char close, const Element& appendElement) {
  out += open;
  if (container.empty()) {
    out += close;
    return;
  }
  out += '\n';
  std::size_t written = 0;
  for (const auto& element : container) {
    indent(out, level + 1);
    appendElement(element);
    out += ++written < container.size() ? ",\n" : "\n";
  }
  indent(out, level);
  out += close;
}

// A value opened on a line at `level`, written as tasks.json is.
void appendIndented(std::string& out, const json::value& value, std::size_t level) {
  if (value.is_string()) {
    appendJsonString(out, textOf(value.get_string()));
  } else if (value.is_array()) {
    appendContainer(out, value.get_array(), level, '[', ']',
                    [&](const json::value& element) { appendIndented(out, element, level + 1); });
  } else if (value.is_object()) {
    appendContainer(out, value.get_object(), level, '{', '}',
                    [&](const json::key_value_pair& member) {
                      appendJsonString(out, member.key());
                      out += ": ";
                      appendIndented(out, member.value(), level + 1);
                    });
  } else {
    out += json::serialize(value);
  }
}

}  // namespace

Result<RunSettings> parseRunSettings(const json::object& members) {
  RunSettings settings;
  if (const json::value* value = given(members, kArguments)) {
    if (auto read = readArguments(*value, settings); !read) return std::unexpected(read.error());
  }
  if (const json::value* value = given(members, kEnvironment)) {
    if (auto read = readEnvironment(*value, settings); !read) return std::unexpected(read.error());
  }
  if (const json::value* value = given(members, kWorkingDir)) {
    auto text = readText(*value, kWorkingDir);
    if (!text) return std::unexpected(text.error());
    settings.WorkingDir = std::move(*text);
  }
  if (const json::value* value = given(members, kInterpreter)) {
    if (auto read = readInterpreter(*value, settings); !read) return std::unexpected(read.error());
  }
  if (const json::value* value = given(members, kSuccessCodes)) {
    if (auto read = readSuccessCodes(*value, settings); !read) {
      return std::unexpected(read.error());
    }
  }
  return settings;
}

json::object runSettingsJson(const RunSettings& settings) {
  json::object members;
  if (!settings.Arguments.empty()) {
    json::array arguments;
    for (const auto& argument : settings.Arguments) arguments.emplace_back(argument);
    members[kArguments] = std::move(arguments);
  }
  if (!settings.Environment.empty()) {
    json::object environment;
    for (const auto& variable : settings.Environment) environment[variable.name] = variable.value;
    members[kEnvironment] = std::move(environment);
  }
  if (!settings.WorkingDir.empty()) members[kWorkingDir] = settings.WorkingDir;
  if (!settings.Interpreter.empty()) members[kInterpreter] = settings.Interpreter;
  if (settings.SuccessCodes != RunSettings{}.SuccessCodes) {
    json::array codes;
    for (std::uint32_t code : settings.SuccessCodes) codes.emplace_back(code);
    members[kSuccessCodes] = std::move(codes);
  }
  return members;
}

std::vector<std::pair<std::string_view, std::string>> runSettingMembers(const RunSettings& settings,
                                                                        std::size_t level) {
  json::object members = runSettingsJson(settings);
  std::vector<std::pair<std::string_view, std::string>> texts;
  for (std::string_view key : kRunSettingKeys) {
    auto found = members.find(key);
    if (found == members.end()) continue;
    std::string text;
    appendIndented(text, found->value(), level);
    texts.emplace_back(key, std::move(text));
  }
  return texts;
}

}  // namespace planomat
