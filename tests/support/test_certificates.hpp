#pragma once

// A small certificate authority for TLS tests, made fresh in a folder: its certificate, two
// server pairs it signed for 127.0.0.1, ::1 and localhost, and an expired certificate of the
// first pair's key. Keys are P-256 and written with mode 0600.

#include <filesystem>
#include <string>

namespace planomat::testing {

struct TestCertificates {
  std::string authority;  // the CA certificate, for clients
  std::string certificate;
  std::string key;
  std::string otherCertificate;  // a second pair, for replacing the first
  std::string otherKey;
  std::string expiredCertificate;  // the first key's, valid until yesterday
};

TestCertificates writeTestCertificates(const std::filesystem::path& folder);

// The PEM text of a file, as the tests compare logs with it.
std::string fileText(const std::string& path);

}  // namespace planomat::testing
