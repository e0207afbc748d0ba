#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/web_client.hpp"

namespace planomat::platform {
namespace {

// curl_global_init is not safe against other threads; it runs once, before the first client.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

using Certificates = std::vector<std::unique_ptr<X509, X509Deleter>>;

Result<Certificates> readCertificates(const std::string& path) {
  std::unique_ptr<BIO, BioDeleter> file(BIO_new_file(path.c_str(), "r"));
  if (!file) return fail(ErrorKind::notFound, "CA-Datei " + path + " nicht lesbar");
  Certificates certificates;
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  if (certificates.empty()) {
    return fail(ErrorKind::faulty, "CA-Datei " + path + " enthält kein Zertifikat");
  }
  return certificates;
}

// The answer's body is not wanted; it is read and dropped so the exchange completes.
std::size_t dropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// curl has loaded the system's store into the context; the extra CA joins it there, so both
// are trusted.
CURLcode addAuthorities(CURL*, void* context, void* certificates) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  for (const auto& certificate : *static_cast<const Certificates*>(certificates)) {
    if (X509_STORE_add_cert(store, certificate.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

class CurlClient final : public WebClient {
 public:
  explicit CurlClient(Certificates extra) : extra_(std::move(extra)) {}

  Result<int> send(const WebRequest& request) override {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail(ErrorKind::inputOutput, "curl_easy_init fehlgeschlagen");
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    std::array<char, CURL_ERROR_SIZE> reason{};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, reason.data());
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");  // the environment's proxy settings are not ours
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Planomat");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, dropBody);
    if (!extra_.empty()) {
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addAuthorities);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &extra_);
    }
    if (request.method == "POST") {
      curl_slist* list =
          curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
      if (list) list = curl_slist_append(list, "Expect:");  // no wait for "100 Continue"
      headers.reset(list);
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
      return fail(code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::busy : ErrorKind::inputOutput,
                  reason[0] != '\0' ? std::string(reason.data()) : curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

 private:
  Certificates extra_;
};

}  // namespace

Result<std::unique_ptr<WebClient>> makeWebClient(const std::string& extraAuthority) {
  if (!curlReady()) return fail(ErrorKind::inputOutput, "libcurl nicht bereit");
  Certificates extra;
  if (!extraAuthority.empty()) {
    auto read = readCertificates(extraAuthority);
    if (!read) return std::unexpected(read.error());
    extra = std::move(*read);
  }
  return std::unique_ptr<WebClient>(std::make_unique<CurlClient>(std::move(extra)));
}

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "unbekannt";
  return name.data();
}

}  // namespace planomat::platform
