#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/accounts.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "core/notify_settings.hpp"
#include "core/task.hpp"
#include "platform/platform.hpp"

namespace planomat {

// The PEM files of the HTTPS listener, as written in tasks.json (relative to the working
// directory).
struct TlsSettings {
  std::string Certificate;
  std::string Key;
};

// The one process-wide configuration record, as read from and written to tasks.json.
struct Config {
  std::string Listen;
  std::string Username;
  std::string Password;
  std::string ScriptsDir;
  // The folder of the run history files, relative to the working directory; empty: off.
  std::string HistoryDir;
  // Set: the listener speaks TLS only. Absent (not saved) when the file had none or null.
  std::optional<TlsSettings> Tls;
  // Absent (saved as null) when the file had no "tasks" key or null for it.
  std::optional<std::vector<TaskPtr>> Tasks;
  std::string CSRFSecret;
  // Further accounts and API tokens; absent when the file has none.
  std::optional<std::vector<access::Entry>> Users;
  std::optional<std::vector<access::Entry>> Tokens;
  // The audit log file, relative to the working directory; empty: off.
  std::string AuditLog;
  // At most this many runs at once across all tasks; absent: no limit.
  std::optional<std::int64_t> MaxConcurrentRuns;
  // The web hook of every task without a "notify" of its own; absent: none.
  std::optional<NotifySettings> Notify;
  // A further CA certificate (PEM) that notification addresses may be signed by; empty: none.
  std::string NotifyCaFile;
};

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";

// Task name -> task; a later task of the same name takes the entry.
using TaskIndex = std::unordered_map<std::string, TaskPtr>;

// What the load produces: the configuration with its defaults and the values derived from it.
struct LoadedConfig {
  Config config;
  TaskIndex tasksByName;
  std::string csrfKey;
  bool generatedSecret = false;  // the file had no csrf_secret
};

// tasks.json: read once at start-up, written back atomically by way of a temporary file.
class ConfigFile {
 public:
  explicit ConfigFile(std::string configPath = "tasks.json",
                      platform::FileSystem& fileSystem = platform::realFileSystem());

  // Reads and validates the file and fills in defaults. Warnings go to `warn` as they arise;
  // a fatal problem comes back as its complete log message.
  Result<LoadedConfig> loadConfig(const std::function<void(std::string_view)>& warn) const;

  // The same for a text read already; on success the file counts as holding this text.
  Result<LoadedConfig> loadConfigText(std::string_view text,
                                      const std::function<void(std::string_view)>& warn) const;

  // The file's text when someone changed it since it was last loaded or written; none while it
  // holds that text (or is gone: a save then writes it anew, and nothing is lost).
  Result<std::optional<std::string>> handEdit() const;

  // Keeps a text beside the file as "<file>.edited-<stamp>", readable by its owner only; gives
  // its path.
  Result<std::string> keepAside(std::string_view text, std::string_view stamp);

  // Writes `config` to the file by way of ".<name>.tmp" beside it. Saves never overlap.
  Result<> saveConfigAtomic(const Config& config);

  // Saves; logs "WARN: Konnte %s nicht speichern: %v" on failure and carries on.
  void persistOrLog(const Config& config);

  const std::string& path() const { return configPath_; }

 private:
  Result<> checkNotifyCaFile(const std::string& path) const;

  std::string configPath_;
  platform::FileSystem& fileSystem_;
  OuterLock saveLock_;  // taken before a task's lock, never after
  // What the file held when it was last loaded or written: a save that finds anything else
  // there knows that the file was edited meanwhile.
  mutable Mutex knownMutex_;
  mutable std::optional<std::string> knownText_ GUARDED_BY(knownMutex_);
};

// The temporary file of a save: ".<name>.tmp" in the directory of `configPath`.
std::string temporaryPathFor(std::string_view configPath);

// n characters from a-z, A-Z, 0-9, each the alphabet character at (random byte mod 62). The
// bytes come from the operating system's cryptographic source; a failed read is an error.
Result<std::string> randomString(std::size_t n);

// The secret alphabet's character for one random byte: index (byte mod 62) into a-z, A-Z, 0-9.
char secretCharacter(unsigned char byte);

}  // namespace planomat
