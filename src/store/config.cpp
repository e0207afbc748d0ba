#include "store/config.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "logging/log.hpp"
#include "store/config_reader.hpp"
#include "store/config_writer.hpp"
#include "store/notify_check.hpp"
#include "store/run_policy_check.hpp"

namespace planomat {
namespace {

constexpr std::size_t kSecretLength = 24;

// The fields that the load never reads from the file, at their values before the load's own
// steps have run.
constexpr std::string_view kInitialRuntimeFields =
    "nextRun:0001-01-01 00:00:00 +0000 UTC running:false timer:<nil> mutex:{} history:[] "
    "maxLogs:0 cancelRun:<nil>";

// "%+v" of a task: &{Name:... Path:... Interval:... Enabled:false Timeout:... nextRun:...}
std::string taskRecordText(const Task& task) {
  TaskSettings settings = task.settings();
  const std::string& interval = settings.Interval;
  bool enabled = settings.Enabled;
  return "&{Name:" + task.Name + " Path:" + task.Path + " Interval:" + interval +
         " Enabled:" + (enabled ? "true" : "false") + " Timeout:" + task.Timeout + " " +
         std::string(kInitialRuntimeFields) + "}";
}

bool hasScriptSuffix(std::string_view path) {
  constexpr std::string_view kSuffix = ".ps1";
  return path.size() >= kSuffix.size() &&
         ascii::equalsIgnoringCase(path.substr(path.size() - kSuffix.size()), kSuffix);
}

// A notification task is looked up when a run fails; a name that matches none is only worth a
// warning, since the failure itself is recorded either way.
void warnAboutUnknownNotifiers(const std::vector<TaskPtr>& tasks, const TaskIndex& index,
                               const std::function<void(std::string_view)>& warn) {
  for (const TaskPtr& task : tasks) {
    if (task->OnFailure.empty() || index.contains(task->OnFailure)) continue;
    warn("Warnung: Task " + quoteText(task->Name) + ": unbekannter on_failure Task " +
         quoteText(task->OnFailure));
  }
}

// Checks each task in list order and indexes it; warnings go out before a later fatal problem.
Result<TaskIndex> indexTasks(const Config& config,
                             const std::function<void(std::string_view)>& warn) {
  TaskIndex index;
  if (!config.Tasks) return index;
  for (const TaskPtr& task : *config.Tasks) {
    if (task->Name.empty() || task->Path.empty()) {
      return fail(ErrorKind::faulty, "Task ohne Name oder Path: " + taskRecordText(*task));
    }
    if (!parseTextEncoding(task->OutputEncoding)) {
      return fail(ErrorKind::faulty, "Task " + quoteText(task->Name) +
                                         ": output_encoding muss \"utf-8\", \"oem\" oder "
                                         "\"auto\" sein, nicht " +
                                         quoteText(task->OutputEncoding));
    }
    if (!hasScriptSuffix(task->Path)) {
      warn("Warnung: Task " + quoteText(task->Name) + " hat keinen .ps1 Pfad: " + task->Path);
    }
    index.insert_or_assign(task->Name, task);
  }
  warnAboutUnknownNotifiers(*config.Tasks, index, warn);
  return index;
}

// Writes the whole text to the temporary file and makes it durable; the file stays on failure.
Result<> writeTemporaryFile(platform::FileSystem& fileSystem, const std::string& path,
                            std::string_view text) {
  auto file = fileSystem.createTruncated(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = (*file)->write(text); !written) {
    (void)(*file)->close();
    return written;
  }
  if (auto synced = (*file)->sync(); !synced) {
    (void)(*file)->close();
    return synced;
  }
  return (*file)->close();
}

}  // namespace

ConfigFile::ConfigFile(std::string configPath, platform::FileSystem& fileSystem)
    : configPath_(std::move(configPath)), fileSystem_(fileSystem) {}

Result<LoadedConfig> ConfigFile::loadConfig(
    const std::function<void(std::string_view)>& warn) const {
  auto text = fileSystem_.readFile(configPath_);
  if (!text) {
    // Only a failed open means the file is missing; a file that opens but cannot be read, or is
    // no regular file, is a faulty one.
    bool missing = text.error().kind == ErrorKind::notFound;
    return fail(
        missing ? ErrorKind::notFound : ErrorKind::faulty,
        configPath_ + (missing ? " nicht gefunden: " : " fehlerhaft: ") + text.error().message);
  }
  return loadConfigText(*text, warn);
}

Result<LoadedConfig> ConfigFile::loadConfigText(
    std::string_view text, const std::function<void(std::string_view)>& warn) const {
  auto config = readConfig(text);
  if (!config) {
    return fail(ErrorKind::faulty, configPath_ + " fehlerhaft: " + config.error().message);
  }
  if (config->Listen.empty()) config->Listen = kDefaultListen;
  if (config->Username.empty() || config->Password.empty()) {
    return fail(ErrorKind::faulty, "Bitte Username/Password in tasks.json setzen (Basic Auth).");
  }
  if (config->Tls && (config->Tls->Certificate.empty() || config->Tls->Key.empty())) {
    return fail(ErrorKind::faulty, configPath_ + " fehlerhaft: \"tls\" braucht \"certificate\" " +
                                       "und \"key\", die Pfade der PEM-Dateien.");
  }
  bool generatedSecret = config->CSRFSecret.empty();
  if (generatedSecret) {
    auto secret = randomString(kSecretLength);
    if (!secret) return fail("CSRF-Secret konnte nicht erzeugt werden: " + secret.error().message);
    config->CSRFSecret = std::move(*secret);
  }
  auto accounts = access::buildAccountTable(config->Username, config->Password,
                                            config->Users.value_or(std::vector<access::Entry>{}),
                                            config->Tokens.value_or(std::vector<access::Entry>{}));
  if (!accounts) {
    return fail(ErrorKind::faulty, configPath_ + " fehlerhaft: " + accounts.error().message);
  }
  if (auto checked = checkNotifications(*config, warn); !checked) {
    return fail(ErrorKind::faulty, configPath_ + " fehlerhaft: " + checked.error().message);
  }
  if (auto authority = checkNotifyCaFile(config->NotifyCaFile); !authority) {
    return fail(ErrorKind::faulty, configPath_ + " fehlerhaft: " + authority.error().message);
  }
  LoadedConfig loaded;
  loaded.csrfKey = config->CSRFSecret;
  loaded.generatedSecret = generatedSecret;
  auto index = indexTasks(*config, warn);
  if (!index) return std::unexpected(index.error());
  if (auto checked = checkRunPolicies(*config, warn); !checked) {
    return fail(ErrorKind::faulty, configPath_ + " fehlerhaft: " + checked.error().message);
  }
  loaded.tasksByName = std::move(*index);
  loaded.config = std::move(*config);
  MutexLock lock(knownMutex_);
  knownText_ = std::string(text);
  return loaded;
}

Result<std::optional<std::string>> ConfigFile::handEdit() const {
  auto text = fileSystem_.readFile(configPath_);
  if (!text) {
    if (text.error().kind == ErrorKind::notFound) return std::nullopt;
    return std::unexpected(text.error());
  }
  MutexLock lock(knownMutex_);
  // Before the first load or save there is nothing to compare with.
  if (!knownText_ || *knownText_ == *text) return std::nullopt;
  return std::move(*text);
}

Result<std::string> ConfigFile::keepAside(std::string_view text, std::string_view stamp) {
  std::string path = configPath_ + ".edited-" + std::string(stamp);
  if (auto written = writeTemporaryFile(fileSystem_, path, text); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

// The extra CA must be there at the start: a typo found only when the first failure is to be
// told would lose that message.
Result<> ConfigFile::checkNotifyCaFile(const std::string& path) const {
  if (path.empty()) return {};
  auto text = fileSystem_.readFile(path);
  if (!text) {
    return fail(ErrorKind::faulty,
                "\"notify_ca_file\" " + quoteText(path) + " nicht lesbar: " + text.error().message);
  }
  if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(ErrorKind::faulty,
                "\"notify_ca_file\" " + quoteText(path) + " enthält kein PEM-Zertifikat");
  }
  return {};
}

Result<> ConfigFile::saveConfigAtomic(const Config& config) {
  MutexLock lock(saveLock_.mutex);
  std::string text = writeConfig(config);
  std::string temporaryPath = temporaryPathFor(configPath_);
  if (auto written = writeTemporaryFile(fileSystem_, temporaryPath, text); !written) {
    return written;
  }
  if (auto replaced = fileSystem_.replaceFile(temporaryPath, configPath_); !replaced) {
    return replaced;
  }
  MutexLock known(knownMutex_);
  knownText_ = std::move(text);
  return {};
}

void ConfigFile::persistOrLog(const Config& config) {
  if (auto saved = saveConfigAtomic(config); !saved) {
    logLine("WARN: Konnte " + configPath_ + " nicht speichern: " + saved.error().message);
  }
}

std::string temporaryPathFor(std::string_view configPath) {
  std::size_t nameStart = platform::fileNameStart(configPath);
  return std::string(configPath.substr(0, nameStart)) + "." +
         std::string(configPath.substr(nameStart)) + ".tmp";
}

char secretCharacter(unsigned char byte) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  return kAlphabet[byte % kAlphabet.size()];
}

Result<std::string> randomString(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (auto filled = platform::cryptoRandom(bytes); !filled) return std::unexpected(filled.error());
  std::string text(n, '\0');
  std::transform(bytes.begin(), bytes.end(), text.begin(), secretCharacter);
  return text;
}

}  // namespace planomat
