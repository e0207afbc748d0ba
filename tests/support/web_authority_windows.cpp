#include <windows.h>
// after windows.h, whose types it uses
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"
#include "support/web_authority.hpp"

namespace planomat::testing {

std::string clientAuthority(const std::string& authority) {
  std::ifstream in(fromUtf8(authority), std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  DWORD size = 0;
  if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return "unreadable test CA";  // the client refuses it, and the test says so
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
  HCERTSTORE root =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (root == nullptr) return "no root store";
  BOOL added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(root, 0);
  return added ? std::string() : "test CA not added";
}

}  // namespace planomat::testing
