// Opening and replacing the HTTPS pair: every check that refuses a pair, with the key's text in
// no message, and a reload that keeps the pair in use when the new one fails.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/tls.hpp"
#include "support/scratch_directory.hpp"
#include "support/test_certificates.hpp"

namespace {

using planomat::platform::openTlsServer;
using planomat::platform::TlsFiles;
using planomat::testing::fileText;
using planomat::testing::ScratchDirectory;
using planomat::testing::TestCertificates;
using planomat::testing::writeTestCertificates;

// The lines of the key's base64, each long enough that it cannot turn up by chance.
std::vector<std::string> keyLines(const std::string& keyPath) {
  std::vector<std::string> lines;
  std::string text = fileText(keyPath);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.size() >= 16 && !line.starts_with("-----")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class TlsServerTest : public ::testing::Test {
 protected:
  TlsServerTest() : pki(writeTestCertificates(scratch.directory())) {}

  std::string path(const std::string& name) const { return scratch.path(name); }

  void copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }

  std::string writeFile(const std::string& name, const std::string& text, unsigned mode) {
    std::string target = path(name);
    std::FILE* file = std::fopen(target.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    ::chmod(target.c_str(), mode);
    return target;
  }

  // The first key written again, encrypted with a password.
  std::string encryptedKey() {
    std::FILE* in = std::fopen(pki.key.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    std::string target = path("encrypted.key");
    std::FILE* out = std::fopen(target.c_str(), "w");
    ::chmod(target.c_str(), 0600);
    char password[] = "geheim";
    PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, password);
    std::fclose(out);
    EVP_PKEY_free(key);
    return target;
  }

  std::vector<std::string> warnings;
  std::function<void(std::string_view)> warn = [this](std::string_view line) {
    warnings.emplace_back(line);
  };
  ScratchDirectory scratch;
  TestCertificates pki;
};

TEST_F(TlsServerTest, OpensASoundPairWithoutAWarning) {
  auto opened = openTlsServer({pki.certificate, pki.key}, warn);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE((*opened)->filesChanged());
}

TEST_F(TlsServerTest, RefusesEachFaultyPairWithALineThatNamesTheFileButNotTheKey) {
  std::string openKey = path("open.key");
  copy(pki.key, openKey);
  ::chmod(openKey.c_str(), 0644);
  std::string groupKey = path("group.key");
  copy(pki.key, groupKey);
  ::chmod(groupKey.c_str(), 0640);
  struct Case {
    const char* name;
    TlsFiles files;
    std::string expected;  // part of the message
  };
  const Case cases[] = {
      {"missing certificate", {path("none.pem"), pki.key}, "none.pem\" nicht lesbar"},
      {"missing key", {pki.certificate, path("none.key")}, "none.key\" nicht lesbar"},
      {"key readable by all", {pki.certificate, openKey}, "(Rechte 0644)"},
      {"key readable by the group", {pki.certificate, groupKey}, "(Rechte 0640)"},
      {"key of another certificate", {pki.certificate, pki.otherKey}, "passt nicht zum Zertifikat"},
      {"encrypted key", {pki.certificate, encryptedKey()}, "kein unverschlüsselter PEM-Schlüssel"},
      {"key file that is no key",
       {pki.certificate, writeFile("junk.key", "kein PEM\n", 0600)},
       "kein unverschlüsselter PEM-Schlüssel"},
      {"certificate file that is a key", {pki.key, pki.key}, "ist kein PEM-Zertifikat"},
      {"certificate that is a folder", {scratch.path(), pki.key}, "keine gewöhnliche"},
  };
  auto secret = keyLines(pki.key);
  ASSERT_FALSE(secret.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = openTlsServer(c.files, warn);
    ASSERT_FALSE(opened);
    const std::string& message = opened.error().message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("TLS: ")) << message;
    for (const auto& line : secret) EXPECT_EQ(message.find(line), std::string::npos) << message;
  }
}

// Renewal must not take the service down: an expired certificate is served with a warning.
TEST_F(TlsServerTest, AnExpiredCertificateIsAWarningOnly) {
  auto opened = openTlsServer({pki.expiredCertificate, pki.key}, warn);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("abgelaufen"), std::string::npos) << warnings[0];
}

TEST_F(TlsServerTest, AChangedFileIsSeenOnceAndAFailedReloadKeepsThePairInUse) {
  std::string certificate = path("live.pem");
  std::string key = path("live.key");
  copy(pki.certificate, certificate);
  copy(pki.key, key);
  auto opened = openTlsServer({certificate, key}, warn);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& server = **opened;

  copy(pki.otherCertificate, certificate);  // the new certificate without its key yet
  EXPECT_TRUE(server.filesChanged());
  auto broken = server.reload(warn);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("passt nicht"), std::string::npos);
  EXPECT_FALSE(server.filesChanged()) << "a broken pair is reported once, not at every look";

  copy(pki.otherKey, key);
  EXPECT_TRUE(server.filesChanged());
  auto reloaded = server.reload(warn);
  EXPECT_TRUE(reloaded) << reloaded.error().message;
  EXPECT_FALSE(server.filesChanged());

  std::filesystem::remove(key);
  EXPECT_TRUE(server.filesChanged());
  EXPECT_FALSE(server.reload(warn));
}

}  // namespace
