// The built program serving HTTPS, as the usual clients see it: curl against the test
// authority, openssl s_client for each protocol version, and the start-up checks of the pair.
// No log line ever holds the key.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/running_program.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_certificates.hpp"

namespace {

using planomat::testing::Program;

struct Outcome {
  int status = -1;
  std::string output;
};

// A shell command with its standard output and error.
Outcome run(const std::string& command) {
  Outcome outcome;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> chunk;
  while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe))
    outcome.output.append(chunk.data(), got);
  int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class HttpsProgramTest : public ::testing::Test {
 protected:
  HttpsProgramTest() : pki(planomat::testing::writeTestCertificates(scratch.directory())) {}

  void writeConfig(const std::string& certificate, const std::string& key) {
    scratch.writeText("tasks.json", R"({"listen": ")" + address() +
                                        R"(", "username": "admin", "password": "secret",)"
                                        R"( "tls": {"certificate": ")" +
                                        certificate + R"(", "key": ")" + key + R"("}})");
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // The lines of the key's base64; none may show in a log.
  void expectNoKeyIn(const std::vector<std::string>& lines) {
    std::string text = planomat::testing::fileText(pki.key);
    for (const auto& line : lines) {
      for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        std::string keyLine = text.substr(start, end - start);
        if (keyLine.size() >= 16 && !keyLine.starts_with("-----")) {
          EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
        }
        start = end == std::string::npos ? text.size() : end + 1;
      }
    }
  }

  std::string openSsl(const std::string& version) {
    return "openssl s_client -connect " + address() + " -CAfile " + pki.authority + " " + version +
           " </dev/null";
  }

  planomat::testing::ScratchDirectory scratch{"planomat-https"};
  planomat::testing::TestCertificates pki;
  unsigned short port = planomat::testing::freePort();
};

TEST_F(HttpsProgramTest, ServesCurlAndTls12And13AndRefusesOlderVersions) {
  writeConfig(pki.certificate, pki.key);
  Program program(scratch.directory());
  ASSERT_TRUE(program.waitForLine("Weboberfläche: https://" + address() + "  (Basic Auth aktiv)"));

  auto curl = run("curl -sS --max-time 10 --cacert " + pki.authority +
                  " -u admin:secret -D - -o /dev/null https://" + address() + "/metrics");
  EXPECT_EQ(curl.status, 0) << curl.output;
  EXPECT_NE(curl.output.find("HTTP/1.1 200"), std::string::npos) << curl.output;
  EXPECT_NE(curl.output.find("Strict-Transport-Security: max-age=31536000"), std::string::npos)
      << curl.output;

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    auto handshake = run(openSsl(version));
    EXPECT_EQ(handshake.status, 0) << version << handshake.output;
    EXPECT_NE(handshake.output.find("Verify return code: 0 (ok)"), std::string::npos)
        << handshake.output;
  }
  for (const char* version : {"-tls1", "-tls1_1"}) {
    auto refused = run(openSsl(std::string(version) + " -cipher DEFAULT@SECLEVEL=0"));
    EXPECT_NE(refused.status, 0) << version << refused.output;
  }

  program.interrupt();
  EXPECT_EQ(program.finish(), 0);
  expectNoKeyIn(program.lines());
}

TEST_F(HttpsProgramTest, AFaultyPairIsOneFatalLineWithoutTheKey) {
  std::string openKey = scratch.path("open.key");
  scratch.writeText("open.key", planomat::testing::fileText(pki.key));
  ::chmod(openKey.c_str(), 0644);
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    std::string line;
  };
  const Case cases[] = {
      {"key readable by all", pki.certificate, openKey,
       "TLS: Schlüssel \"" + openKey +
           "\" ist auch für andere als seinen Eigentümer zugänglich "
           "(Rechte 0644); erlaubt ist 0600 oder 0400"},
      {"key of another certificate", pki.certificate, pki.otherKey,
       "TLS: Schlüssel \"" + pki.otherKey + "\" passt nicht zum Zertifikat"},
      {"missing certificate", "fehlt.pem", pki.key,
       "TLS: Zertifikat \"fehlt.pem\" nicht lesbar: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.certificate, c.key);
    Program program(scratch.directory());
    EXPECT_EQ(program.finish(), 1);
    auto messages = program.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], c.line);
    expectNoKeyIn(program.lines());
  }
}

// Renewal must not take the service down: an expired certificate is served, with a warning.
TEST_F(HttpsProgramTest, AnExpiredCertificateIsAWarningAndServed) {
  writeConfig(pki.expiredCertificate, pki.key);
  Program program(scratch.directory());
  ASSERT_TRUE(program.waitForLine("Weboberfläche: https://"));
  auto messages = program.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "WARN: TLS: Zertifikat \"" + pki.expiredCertificate +
                             "\" ist abgelaufen; Browser lehnen es ab, bis es erneuert ist");
  auto handshake = run(openSsl("-tls1_3"));
  EXPECT_NE(handshake.output.find("certificate has expired"), std::string::npos)
      << handshake.output;
  program.interrupt();
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
