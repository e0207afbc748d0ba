#include "support/test_certificates.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace planomat::testing {
namespace {

constexpr long kDay = 24 * 60 * 60;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// Valid from `fromDays` to `untilDays` (days from now); self-signed when `issuer` is null.
Certificate issue(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                  long fromDays, long untilDays, bool authority, long serial) {
  Certificate certificate(X509_new());
  X509* made = certificate.get();
  check(made != nullptr, "certificate");
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), serial);
  X509_gmtime_adj(X509_getm_notBefore(made), fromDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(made), untilDays * kDay);
  X509_set_pubkey(made, key);
  X509_NAME* name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : made;
  if (authority) {
    addExtension(made, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(made, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(made, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(made, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExtension(made, signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(made, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
  return certificate;
}

void writeCertificate(const std::filesystem::path& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open");
  bool ok = PEM_write_X509(file, certificate) == 1;
  std::fclose(file);
  check(ok, "write certificate");
}

void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open");
  ::chmod(path.c_str(), 0600);
  bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "write key");
}

}  // namespace

TestCertificates writeTestCertificates(const std::filesystem::path& folder) {
  Key authorityKey = newKey();
  Certificate authority =
      issue("Planomat Test-CA", authorityKey.get(), nullptr, nullptr, -1, 30, true, 1);
  Key key = newKey();
  Key otherKey = newKey();
  Certificate first =
      issue("127.0.0.1", key.get(), authority.get(), authorityKey.get(), -1, 30, false, 2);
  Certificate second =
      issue("127.0.0.1", otherKey.get(), authority.get(), authorityKey.get(), -1, 30, false, 3);
  Certificate expired =
      issue("127.0.0.1", key.get(), authority.get(), authorityKey.get(), -30, -1, false, 4);
  TestCertificates paths{
      .authority = (folder / "ca.pem").string(),
      .certificate = (folder / "server.pem").string(),
      .key = (folder / "server.key").string(),
      .otherCertificate = (folder / "other.pem").string(),
      .otherKey = (folder / "other.key").string(),
      .expiredCertificate = (folder / "expired.pem").string(),
  };
  writeCertificate(paths.authority, authority.get());
  writeCertificate(paths.certificate, first.get());
  writeKey(paths.key, key.get());
  writeCertificate(paths.otherCertificate, second.get());
  writeKey(paths.otherKey, otherKey.get());
  writeCertificate(paths.expiredCertificate, expired.get());
  return paths;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace planomat::testing
