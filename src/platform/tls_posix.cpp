// TLS through OpenSSL 3 and Asio's stream over it.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "platform/noticing_socket.hpp"
#include "platform/tls.hpp"

namespace planomat::platform {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = ConnectionStream::ErrorCode;

// Mozilla's "intermediate" profile (version 5.7): for TLS 1.2 forward-secret AEAD suites only;
// TLS 1.3 keeps OpenSSL's own list, which is that profile's.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";
// PEM files of a certificate chain or a key are a few KiB; anything this large is no such file.
constexpr off_t kLargestPemFile = 1 << 20;
// Bytes written in one TLS record at most; a response this small goes out as one record.
constexpr std::size_t kOneRecord = 16 * 1024;

std::size_t untilAllIsWritten(const ErrorCode& error, std::size_t) {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

// The first error OpenSSL queued, in its words; the queue is emptied.
std::string openSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unbekannter Fehler";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "OpenSSL-Fehler " + std::to_string(code);
}

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// A file's identity and state as far as a change of it shows.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool exists = false;

  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileStamp stampOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, true};
}

// The file's bytes; a key must be open to its owner only. One descriptor serves the check and
// the read, so the file checked is the file read.
Result<std::string> readPemFile(const std::string& path, bool isKey) {
  std::string what = isKey ? "Schlüssel " : "Zertifikat ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return fail(ErrorKind::notFound,
                "TLS: " + what + quoted(path) + " nicht lesbar: " + std::strerror(errno));
  }
  struct stat status {};
  std::string text;
  std::optional<Error> problem;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem =
        Error{"TLS: " + what + quoted(path) + " ist keine gewöhnliche Datei", ErrorKind::faulty};
  } else if (isKey && (status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    problem = Error{"TLS: Schlüssel " + quoted(path) + " ist auch für andere als seinen " +
                        "Eigentümer zugänglich (Rechte " + mode + "); erlaubt ist 0600 oder 0400",
                    ErrorKind::faulty};
  } else if (status.st_size > kLargestPemFile) {
    problem = Error{"TLS: " + what + quoted(path) + " ist zu groß", ErrorKind::faulty};
  } else {
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < text.size()) {
      problem = Error{"TLS: " + what + quoted(path) + " nicht lesbar: " + std::strerror(errno),
                      ErrorKind::inputOutput};
    }
  }
  ::close(fd);
  if (problem) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(std::move(*problem));
  }
  return text;
}

// An encrypted key is refused rather than asked for a password on the terminal.
int noPassword(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Result<> applyProtocolSettings(SSL_CTX* ctx) {
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, kCipherList) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kGroups) == 1 && SSL_CTX_set_dh_auto(ctx, 1) == 1;
  if (!ok) return fail("TLS: Protokolleinstellungen abgelehnt: " + openSslReason());
  // No compression (CRIME), no renegotiation, no session tickets (their key never rotates
  // here); the session cache of the process serves resumption instead.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return {};
}

Result<> useCertificateChain(SSL_CTX* ctx, const std::string& text, const std::string& path) {
  BioPtr bio = memoryBio(text);
  X509* first = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  if (!first || SSL_CTX_use_certificate(ctx, first) != 1) {
    X509_free(first);
    return fail(ErrorKind::faulty,
                "TLS: Zertifikat " + quoted(path) + " ist kein PEM-Zertifikat: " + openSslReason());
  }
  X509_free(first);  // the context holds a reference of its own
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return fail("TLS: Zertifikatskette " + quoted(path) + " abgelehnt: " + openSslReason());
    }
  }
  ERR_clear_error();  // the end of the file reads as "no start line"
  return {};
}

Result<> usePrivateKey(SSL_CTX* ctx, const std::string& text, const std::string& path) {
  BioPtr bio = memoryBio(text);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  if (!key) {
    ERR_clear_error();
    return fail(ErrorKind::faulty,
                "TLS: Schlüssel " + quoted(path) + " ist kein unverschlüsselter PEM-Schlüssel");
  }
  // Taking the key compares it with the certificate already.
  bool matches = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    ERR_clear_error();
    return fail(ErrorKind::faulty,
                "TLS: Schlüssel " + quoted(path) + " passt nicht zum Zertifikat");
  }
  return {};
}

void warnOutsideValidity(X509* leaf, const std::string& path, const TlsWarning& warn) {
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    warn("WARN: TLS: Zertifikat " + quoted(path) +
         " ist abgelaufen; Browser lehnen es ab, bis es erneuert ist");
  } else if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    warn("WARN: TLS: Zertifikat " + quoted(path) + " ist noch nicht gültig");
  }
}

Result<std::shared_ptr<ssl::context>> loadContext(const TlsFiles& files, const TlsWarning& warn) {
  ERR_clear_error();
  auto certificate = readPemFile(files.certificate, false);
  if (!certificate) return std::unexpected(certificate.error());
  auto key = readPemFile(files.key, true);
  if (!key) return std::unexpected(key.error());
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("TLS: " + openSslReason());
  Result<> loaded = applyProtocolSettings(ctx.get());
  if (loaded) loaded = useCertificateChain(ctx.get(), *certificate, files.certificate);
  if (loaded) loaded = usePrivateKey(ctx.get(), *key, files.key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!loaded) return std::unexpected(loaded.error());
  warnOutsideValidity(SSL_CTX_get0_certificate(ctx.get()), files.certificate, warn);
  return std::make_shared<ssl::context>(ctx.release());
}

class TlsStream final : public ConnectionStream {
 public:
  TlsStream(std::shared_ptr<ssl::context> context, NoticingSocket socket)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}

  tcp::socket& socket() override { return stream_.next_layer().socket(); }
  bool secure() const override { return true; }

  void asyncHandshake(Done done) override {
    stream_.async_handshake(ssl::stream_base::server, std::move(done));
  }

  bool hasBufferedInput() const override {
    SSL* session = const_cast<TlsStream*>(this)->stream_.native_handle();
    return SSL_has_pending(session) == 1 || BIO_ctrl_pending(SSL_get_rbio(session)) > 0;
  }

  void asyncReadSome(asio::mutable_buffer buffer, Transferred done) override {
    stream_.async_read_some(buffer, std::move(done));
  }

  void asyncWriteAll(const Buffers& buffers, Transferred done) override {
    asio::async_write(stream_, buffers, untilAllIsWritten, std::move(done));
  }

  std::size_t readSome(asio::mutable_buffer buffer, ErrorCode& error) override {
    return stream_.read_some(buffer, error);
  }

  // A small answer goes out as one record rather than one per piece.
  void writeAll(const Buffers& buffers, ErrorCode& error) override {
    std::size_t total = asio::buffer_size(buffers);
    if (total > kOneRecord) {
      asio::write(stream_, buffers, untilAllIsWritten, error);
      return;
    }
    thread_local std::string joined;
    joined.resize(total);
    asio::buffer_copy(asio::buffer(joined), buffers);
    asio::write(stream_, asio::buffer(joined), untilAllIsWritten, error);
  }

 private:
  const std::shared_ptr<ssl::context> context_;  // kept while the connection lasts
  ssl::stream<NoticingSocket> stream_;
};

class OpenSslServer final : public TlsServer {
 public:
  OpenSslServer(TlsFiles files, std::shared_ptr<ssl::context> context, FileStamp certificate,
                FileStamp key)
      : files_(std::move(files)),
        context_(std::move(context)),
        certificateStamp_(certificate),
        keyStamp_(key) {}

  std::unique_ptr<ConnectionStream> wrap(tcp::socket socket, WaitNotice beforeWait) override {
    std::shared_ptr<ssl::context> context;
    {
      MutexLock lock(mutex_);
      context = context_;
    }
    return std::make_unique<TlsStream>(std::move(context),
                                       NoticingSocket(std::move(socket), beforeWait));
  }

  Result<> reload(const TlsWarning& warn) override {
    FileStamp certificate = stampOf(files_.certificate);
    FileStamp key = stampOf(files_.key);
    auto loaded = loadContext(files_, warn);
    MutexLock lock(mutex_);
    // Stamped also when the pair failed, so that a broken pair is reported once, not per look.
    certificateStamp_ = certificate;
    keyStamp_ = key;
    if (!loaded) return std::unexpected(loaded.error());
    context_ = std::move(*loaded);
    return {};
  }

  bool filesChanged() override {
    FileStamp certificate = stampOf(files_.certificate);
    FileStamp key = stampOf(files_.key);
    MutexLock lock(mutex_);
    return !(certificate == certificateStamp_) || !(key == keyStamp_);
  }

 private:
  const TlsFiles files_;
  Mutex mutex_;
  std::shared_ptr<ssl::context> context_ GUARDED_BY(mutex_);
  FileStamp certificateStamp_ GUARDED_BY(mutex_);
  FileStamp keyStamp_ GUARDED_BY(mutex_);
};

}  // namespace

Result<std::shared_ptr<TlsServer>> openTlsServer(TlsFiles files, const TlsWarning& warn) {
  FileStamp certificate = stampOf(files.certificate);
  FileStamp key = stampOf(files.key);
  auto context = loadContext(files, warn);
  if (!context) return std::unexpected(context.error());
  return std::make_shared<OpenSslServer>(std::move(files), std::move(*context), certificate, key);
}

}  // namespace planomat::platform
