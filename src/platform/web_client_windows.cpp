#include <windows.h>
#include <winhttp.h>

#include <array>
#include <memory>
#include <string>

#include "platform/web_client.hpp"
#include "platform/windows_text.hpp"

namespace planomat::platform {
namespace {

struct InternetDeleter {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// WinHTTP's own codes have no text in the system's message table.
std::string winHttpReason(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "server certificate refused (WinHTTP " + std::to_string(error) + ")";
    default:
      if (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) {
        return "WinHTTP error " + std::to_string(error);
      }
      return systemReason(error);
  }
}

std::unexpected<Error> failLast() {
  DWORD error = ::GetLastError();
  return fail(error == ERROR_WINHTTP_TIMEOUT ? ErrorKind::busy : ErrorKind::inputOutput,
              winHttpReason(error));
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
  bool secure = false;
};

Result<Target> crack(const std::string& url) {
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return failLast();
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.pathAndQuery.empty()) target.pathAndQuery = L"/";
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

class WinHttpClient final : public WebClient {
 public:
  Result<int> send(const WebRequest& request) override {
    auto target = crack(request.url);
    if (!target) return std::unexpected(target.error());
    // No proxy: the service's requests go straight to the receiver, as on Linux.
    Internet session(::WinHttpOpen(L"Planomat", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failLast();
    int timeout = static_cast<int>(request.timeout.count());
    ::WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof protocols)) {
      // Systems before TLS 1.3 refuse the flag; TLS 1.2 alone is still the floor.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof protocols);
    }
    Internet connection(::WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return failLast();
    std::wstring method = widen(request.method);
    Internet handle(::WinHttpOpenRequest(
        connection.get(), method.c_str(), target->pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return failLast();
    // The wait for the answer's headers has a limit of its own, unlimited unless set.
    DWORD answerLimit = static_cast<DWORD>(timeout);
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answerLimit,
                       sizeof answerLimit);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    return exchange(handle.get(), request);
  }

 private:
  // The certificate checks are WinHTTP's defaults: the system's store, the host name, the dates.
  static Result<int> exchange(HINTERNET handle, const WebRequest& request) {
    bool post = request.method == "POST";
    const wchar_t* headers =
        post ? L"Content-Type: application/json; charset=utf-8\r\n" : WINHTTP_NO_ADDITIONAL_HEADERS;
    auto length = static_cast<DWORD>(post ? request.body.size() : 0);
    void* body = post ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    if (!::WinHttpSendRequest(handle, headers, post ? static_cast<DWORD>(-1L) : 0, body, length,
                              length, 0)) {
      return failLast();
    }
    if (!::WinHttpReceiveResponse(handle, nullptr)) return failLast();
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return failLast();
    }
    drain(handle);
    return static_cast<int>(status);
  }

  // The answer's body is read and dropped, so the exchange completes.
  static void drain(HINTERNET handle) {
    std::array<char, 4096> buffer;
    DWORD read = 0;
    while (::WinHttpReadData(handle, buffer.data(), buffer.size(), &read) && read > 0) {
    }
  }
};

}  // namespace

// WinHTTP checks server certificates against the system's store only and takes no CA file; an
// internal CA belongs into the computer's store ("Vertrauenswürdige Stammzertifizierungsstellen").
Result<std::unique_ptr<WebClient>> makeWebClient(const std::string& extraAuthority) {
  if (!extraAuthority.empty()) {
    return fail(ErrorKind::faulty,
                "\"notify_ca_file\" wird unter Windows nicht unterstützt; die CA gehört in den "
                "Zertifikatspeicher des Computers (certlm.msc, Vertrauenswürdige "
                "Stammzertifizierungsstellen)");
  }
  return std::unique_ptr<WebClient>(std::make_unique<WinHttpClient>());
}

std::string hostName() {
  std::array<wchar_t, 256> name{};
  DWORD size = name.size();
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "unbekannt";
  return narrow(std::wstring_view(name.data(), size));
}

}  // namespace planomat::platform
