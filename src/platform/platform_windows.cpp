// The Windows implementation of the platform layer. Text is UTF-8 inside the program and UTF-16
// at every system call.

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "platform/path_rules.hpp"
#include "platform/platform.hpp"
#include "platform/service_stop_windows.hpp"
#include "platform/windows_support.hpp"
#include "platform/windows_text.hpp"

namespace planomat::platform {
namespace {

// Log lines end in a bare line feed and carry UTF-8, as on every platform: the C runtime's text
// mode would make it CR LF, and a console would show the bytes in its OEM code page.
[[maybe_unused]] const bool standardStreamsPrepared = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode)) ::SetConsoleOutputCP(CP_UTF8);
  return true;
}();

using windows::failLast;
using windows::Handle;

// ---- Files -------------------------------------------------------------------------------

// Owner, local system and administrators only: the nearest match of permission 0600 that still
// lets an administrator edit the file of a service that runs as another account.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor_, nullptr);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // None when the descriptor could not be built: the file then takes the folder's permissions.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(Handle file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  Result<> write(std::string_view data) override {
    while (!data.empty()) {
      DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file_.get(), data.data(), piece, &written, nullptr)) {
        return failLast("write", path_);
      }
      data.remove_prefix(written);
    }
    return {};
  }

  Result<> sync() override {
    if (!::FlushFileBuffers(file_.get())) return failLast("sync", path_);
    return {};
  }

  Result<> close() override {
    if (!file_.close()) return failLast("close", path_);
    return {};
  }

 private:
  Handle file_;
  std::string path_;
};

class WindowsFileSystem final : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override {
    std::wstring wide = widen(path);
    Handle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      DWORD error = ::GetLastError();
      // A directory does not open as a file; name it as POSIX does, as a faulty file.
      DWORD attributes = ::GetFileAttributesW(wide.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return fail(ErrorKind::faulty, "read " + path + ": is a directory");
      }
      ::SetLastError(error);
      return failLast(ErrorKind::notFound, "open", path);
    }
    // Only a file on a disk is read: a device or a pipe would block or never end.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
      return fail(ErrorKind::faulty, "read " + path + ": not a regular file");
    }
    std::string content;
    char buffer[16384];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
        return failLast("read", path);
      }
      if (got == 0) break;
      if (content.size() + got > kMaxReadFileSize) {
        return fail(ErrorKind::faulty, "read " + path + ": larger than " +
                                           std::to_string(kMaxReadFileSize >> 20) + " MiB");
      }
      content.append(buffer, got);
    }
    return content;
  }

  Result<std::unique_ptr<WritableFile>> createTruncated(const std::string& path) override {
    std::wstring wide = widen(path);
    // Whatever stands at the path (a link, a file left by a failed save) goes first; DeleteFileW
    // removes a link itself, never its target. The new file is created exclusively and a
    // reparse point is never followed, so nothing put there meanwhile is written through.
    if (!::DeleteFileW(wide.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
        ::GetLastError() != ERROR_PATH_NOT_FOUND) {
      return failLast("remove", path);
    }
    OwnerOnlySecurity security;
    Handle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.get(),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (!file) return failLast("open", path);
    return std::make_unique<WindowsWritableFile>(std::move(file), path);
  }

  // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
  Result<> replaceFile(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return failLast("rename", from + " " + to);
    }
    return {};
  }
};

// ---- Stop notifications ------------------------------------------------------------------

// The stop-notification queue: a semaphore whose count is at most 1, so that a release while a
// notification waits fails and drops the new one.
HANDLE stopSemaphore = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::ReleaseSemaphore(stopSemaphore, 1, nullptr);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::ReleaseSemaphore(stopSemaphore, 1, nullptr);
      // Windows ends the process as soon as this returns; wait here so that the stop watcher
      // can save. The process ends when the entry point returns, or when the system's own
      // grace period runs out.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- Local time ----------------------------------------------------------------------------

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000;

FILETIME toFileTime(std::int64_t intervals) {
  auto value = static_cast<std::uint64_t>(intervals);
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

std::int64_t fromFileTime(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

// The local fields and offset of a UTC instant in the current zone. (The dynamic-zone variant
// that knows each year's rules is missing from Wine, where the tests run.)
bool localFields(std::int64_t utcIntervals, SYSTEMTIME& local, int& offsetSeconds) {
  FILETIME utcFile = toFileTime(utcIntervals);
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&utcFile, &utc)) return false;
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
  FILETIME localFile{};
  if (!::SystemTimeToFileTime(&local, &localFile)) return false;
  offsetSeconds = static_cast<int>((fromFileTime(localFile) - utcIntervals) / 10000000);
  return true;
}

// ---- Executables -------------------------------------------------------------------------------

std::string environmentVariable(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(std::min<DWORD>(length, size));
  return narrow(value);
}

// A PATH entry may stand in quotation marks, so that it can hold a ';'.
std::vector<std::string> pathEntries(std::string_view path) {
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::exchange(entry, {}));
    } else {
      entry += c;
    }
  }
  entries.push_back(entry);
  return entries;
}

bool isRegularFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The code page that console programs write redirected output in. The program's manifest
// makes its own OEM code page UTF-8, which the interpreter's is not: then the system's setting
// counts, as the registry keeps it.
UINT oemCodePage() {
  UINT own = ::GetOEMCP();
  if (own != CP_UTF8) return own;
  wchar_t text[16] = {};
  DWORD size = sizeof(text) - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                     L"OEMCP", RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
    return own;
  }
  UINT system = static_cast<UINT>(std::wcstoul(text, nullptr, 10));
  return system != 0 && ::IsValidCodePage(system) ? system : own;
}

}  // namespace

FileSystem& realFileSystem() {
  static WindowsFileSystem fileSystem;
  return fileSystem;
}

namespace {

class WindowsReadableFile final : public ReadableFile {
 public:
  WindowsReadableFile(Handle file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file_.get(), buffer.data(), piece, &got, nullptr)) {
      return failLast("read", path_);
    }
    return static_cast<std::size_t>(got);
  }

 private:
  Handle file_;
  std::string path_;
};

bool isDirectory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class WindowsHistoryFileSystem final : public HistoryFileSystem {
 public:
  Result<> createDirectories(const std::string& path) override {
    // Each missing folder on the way, from the top down. A drive or share root can neither be
    // made nor needs to be, so only whether the final folder stands in the end counts.
    std::string cleaned = joinWindowsPath(path, "");
    DWORD lastError = ERROR_PATH_NOT_FOUND;
    for (std::size_t end = cleaned.find('\\', 1);; end = cleaned.find('\\', end + 1)) {
      std::wstring prefix = widen(cleaned.substr(0, end));
      if (!isDirectory(prefix) && !::CreateDirectoryW(prefix.c_str(), nullptr)) {
        lastError = ::GetLastError();
      }
      if (end == std::string::npos) break;
    }
    if (isDirectory(widen(cleaned))) return {};
    return fail("mkdir " + path + ": " + systemReason(lastError));
  }

  Result<std::unique_ptr<WritableFile>> openForAppend(const std::string& path) override {
    OwnerOnlySecurity security;
    // Write access, which the flush needs; one writer at a time appends, from the end on. A
    // reparse point (a link, a junction) is opened itself, not followed, and then refused.
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.get(),
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (!file) return failLast("open", path);
    if (auto regular = requireRegular(file, path); !regular) {
      return std::unexpected(regular.error());
    }
    if (!::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END)) {
      return failLast("seek", path);
    }
    return std::make_unique<WindowsWritableFile>(std::move(file), path);
  }

  Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path) override {
    Handle file(::CreateFileW(
        widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return nullptr;
      ::SetLastError(error);
      return failLast("open", path);
    }
    if (auto regular = requireRegular(file, path); !regular) {
      return std::unexpected(regular.error());
    }
    return std::make_unique<WindowsReadableFile>(std::move(file), path);
  }

 private:
  // Only a file on a disk that is no reparse point: a device or a pipe would block or never
  // end, and a link would lead out of the folder.
  static Result<> requireRegular(const Handle& file, const std::string& path) {
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
      return fail("open " + path + ": not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) return failLast("stat", path);
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return fail("open " + path + ": a link, which is not followed");
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail("open " + path + ": not a regular file");
    }
    return {};
  }
};

}  // namespace

HistoryFileSystem& realHistoryFileSystem() {
  static WindowsHistoryFileSystem fileSystem;
  return fileSystem;
}

std::size_t fileNameStart(std::string_view path) { return windowsFileNameStart(path); }

std::string joinPath(std::string_view directory, std::string_view name) {
  return joinWindowsPath(directory, name);
}

Result<TemporaryFile> createTemporaryFile() {
  wchar_t folder[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return failLast("open", "temporary folder");
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[8];
    if (auto filled = cryptoRandom(bytes); !filled) return std::unexpected(filled.error());
    std::string name = "planomat-";
    for (unsigned char byte : bytes) {
      name += "0123456789abcdef"[byte >> 4];
      name += "0123456789abcdef"[byte & 15];
    }
    std::string path = joinWindowsPath(narrow(std::wstring_view(folder, length)), name);
    OwnerOnlySecurity security;
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.get(),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file)
      return TemporaryFile{path, std::make_unique<WindowsWritableFile>(std::move(file), path)};
    if (::GetLastError() != ERROR_FILE_EXISTS) return failLast("open", path);
  }
  return fail("open temporary file: no free name");
}

Result<> removeFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return failLast("remove", path);
  return {};
}

Result<> HistoryFileSystem::removeIfPresent(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return failLast("remove", path);
  }
  return {};
}

Result<> cryptoRandom(std::span<unsigned char> out) {
  while (!out.empty()) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return fail("BCryptGenRandom: " + ntStatusText(status));
    out = out.subspan(piece);
  }
  return {};
}

void registerStopNotifications() {
  if (stopSemaphore != nullptr) return;
  stopSemaphore = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  if (stopSemaphore == nullptr) std::abort();
  // A service is stopped by its manager, which posts the notification itself.
  if (startedAsService()) return;
  // Without a console this fails, and there is nothing that could notify us.
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void postStopNotification() { ::ReleaseSemaphore(stopSemaphore, 1, nullptr); }

void waitForStopNotification() { ::WaitForSingleObject(stopSemaphore, INFINITE); }

// The reload queue: a semaphore of at most 1 as well, released by the service's
// parameter-change control.
namespace {
HANDLE reloadSemaphore = nullptr;
}  // namespace

void registerReloadNotifications() {
  if (reloadSemaphore != nullptr) return;
  reloadSemaphore = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  if (reloadSemaphore == nullptr) std::abort();
}

void postReloadNotification() {
  if (reloadSemaphore != nullptr) ::ReleaseSemaphore(reloadSemaphore, 1, nullptr);
}

void waitForReloadNotification() { ::WaitForSingleObject(reloadSemaphore, INFINITE); }

LocalTime toLocalTime(std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  auto sinceEpoch = wall.time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(sinceEpoch);
  std::int64_t utcIntervals = kFileTimeUnixEpoch + seconds.count() * 10000000;
  SYSTEMTIME local{};
  int offsetSeconds = 0;
  // Before 1601 the system has no calendar; such instants are shown in UTC.
  if (utcIntervals < 0 || !localFields(utcIntervals, local, offsetSeconds)) {
    FILETIME epoch = toFileTime(std::max<std::int64_t>(utcIntervals, 0));
    ::FileTimeToSystemTime(&epoch, &local);
    offsetSeconds = 0;
  }
  LocalTime result;
  result.year = local.wYear;
  result.month = local.wMonth;
  result.day = local.wDay;
  result.hour = local.wHour;
  result.minute = local.wMinute;
  result.second = local.wSecond;
  result.nanosecond = static_cast<long>(duration_cast<nanoseconds>(sinceEpoch - seconds).count());
  // Windows zones have names ("W. Europe Standard Time") but no abbreviations.
  result.utcOffsetSeconds = offsetSeconds;
  return result;
}

bool hasOemCodePage() { return true; }

std::optional<std::string> oemTextToUtf8(std::string_view bytes) {
  UINT codePage = oemCodePage();
  if (bytes.empty() || codePage == CP_UTF8) return std::string(bytes);
  int length = static_cast<int>(bytes.size());
  int size = ::MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), length, wide.data(), size);
  return narrow(wide);
}

std::vector<std::string> interpreterNames() { return {"pwsh.exe", "powershell.exe"}; }

std::string interpreterFallback() {
  return R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
}

std::string interpreterInstallHint() {
  return "PowerShell 7 installieren: winget install --id Microsoft.PowerShell";
}

std::optional<std::string> findExecutable(std::string_view name) {
  for (const auto& entry : pathEntries(environmentVariable(L"PATH"))) {
    // A relative entry resolves against the working directory, which does not count.
    if (!isWindowsAbsolute(entry)) continue;
    bool separated = entry.ends_with('\\') || entry.ends_with('/');
    std::string candidate = entry + (separated ? "" : "\\") + std::string(name);
    if (isRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string resolveScriptPath(std::string_view scriptsDir, std::string_view path) {
  if (scriptsDir.empty() || isWindowsAbsolute(path)) return std::string(path);
  return joinWindowsPath(scriptsDir, path);
}

bool isAbsolutePath(std::string_view path) { return isWindowsAbsolute(path); }

Result<std::string> absolutePath(std::string_view path) {
  if (isWindowsAbsolute(path)) return std::string(path);
  DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring directory(length, L'\0');
  DWORD written = ::GetCurrentDirectoryW(length, directory.data());
  if (length == 0 || written == 0 || written >= length) {
    return failLast("getcwd", std::string(path));
  }
  directory.resize(written);
  return joinWindowsPath(narrow(directory), path);
}

Result<> fileExists(const std::string& path) {
  if (::GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return failLast("stat", path);
  }
  return {};
}

bool listenerReusesAddress() { return false; }

// The Windows heap maps blocks of more than about 512 KiB on their own and unmaps them when
// freed, with no bound that moves.
void returnLargeFreedBlocksToTheSystem() {}

}  // namespace planomat::platform
