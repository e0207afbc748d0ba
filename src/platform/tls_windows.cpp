#include "platform/tls.hpp"

namespace planomat::platform {

// Windows serves TLS through SChannel, whose server side cannot be tested under Wine; until a
// form of it is written, the key is refused rather than ignored.
Result<std::shared_ptr<TlsServer>> openTlsServer(TlsFiles, const TlsWarning&) {
  return fail(
      "\"tls\": Die Windows-Ausgabe spricht kein HTTPS. Entfernen Sie den Schlüssel \"tls\" "
      "und stellen Sie einen TLS-Vorsatz vor den Dienst, der nur auf 127.0.0.1 lauscht "
      "(README, Abschnitt \"HTTPS unter Windows\").");
}

}  // namespace planomat::platform
