#pragma once

// The server side of TLS: a certificate with its key, the protocol settings, and the streams of
// the connections that use them. Each platform provides its own form; one without a TLS
// library refuses to open one.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "platform/connection_stream.hpp"
#include "platform/noticing_socket.hpp"

namespace planomat::platform {

struct TlsFiles {
  std::string certificate;  // PEM: the certificate, then its chain
  std::string key;          // PEM, unencrypted, readable by its owner only
};

using TlsWarning = std::function<void(std::string_view)>;

class TlsServer {
 public:
  virtual ~TlsServer() = default;

  // A stream over `socket` that speaks TLS with the pair in use right now; the connection
  // keeps that pair however often it is replaced later. `beforeWait` is told before one of its
  // synchronous reads or writes waits.
  virtual std::unique_ptr<ConnectionStream> wrap(boost::asio::ip::tcp::socket socket,
                                                 WaitNotice beforeWait) = 0;

  // Reads the files again and takes the new pair for the connections that follow. A pair that
  // fails a check leaves the one in use, and the error says why.
  virtual Result<> reload(const TlsWarning& warn) = 0;

  // Whether either file differs from when it was last read (time, size or the file itself).
  virtual bool filesChanged() = 0;
};

// Reads and checks the pair: a missing or unreadable file, a key that others than its owner may
// read, an encrypted key or one that does not match the certificate is an error; a certificate
// out of its validity period is a warning, as renewing it must not take the service down. No
// message ever contains the key.
Result<std::shared_ptr<TlsServer>> openTlsServer(TlsFiles files, const TlsWarning& warn);

}  // namespace planomat::platform
