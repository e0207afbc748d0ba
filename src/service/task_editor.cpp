#include "service/task_editor.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "logging/time_text.hpp"
#include "service/task_entry_check.hpp"
#include "store/config_writer.hpp"
#include "store/history_file_name.hpp"
#include "store/history_store.hpp"

namespace planomat {
namespace {

// "20270101-013000": the local time as a file name may hold it on every system.
std::string fileStamp(const Service& service) {
  std::string stamp;
  for (char c : logTimestamp(service.env.now().wall)) {
    if (c == ' ') stamp += '-';
    if (c >= '0' && c <= '9') stamp += c;
  }
  return stamp;
}

EditRefusal notFound(std::string_view name) {
  return EditRefusal{404, "", "Keine Aufgabe namens " + quoteText(name) + "."};
}

// A copy of the current snapshot for the next one to be made from.
ConfigSnapshot copyOf(const Service& service) { return *service.registry->snapshot(); }

void publish(Service& service, ConfigSnapshot next) {
  service.registry->publish(std::make_shared<const ConfigSnapshot>(std::move(next)));
}

std::vector<TaskPtr>& taskList(ConfigSnapshot& snapshot) {
  if (!snapshot.config.Tasks) snapshot.config.Tasks.emplace();
  return *snapshot.config.Tasks;
}

std::shared_ptr<HistoryFile> historyFileOf(const Task& task) {
  return std::dynamic_pointer_cast<HistoryFile>(task.historyFile);
}

void moveHistoryFile(const Task& task, const std::string& fileName) {
  auto file = historyFileOf(task);
  if (!file) return;
  if (auto moved = file->moveTo(fileName); !moved) {
    logLine("WARN: Verlaufsdatei " + file->path() + " nicht umbenannt: " + moved.error().message);
  }
}

// A new task's history, from its file when there is a history folder.
void attachNewTask(Service& service, const TaskPtr& task) {
  attachHistory(task, service.loaded.config.HistoryDir, service.env, logLine);
}

// `next` takes the place of `old`: history, file, counts and a run in progress go with it. The
// file is moved and attached before the old task retires, so that an entry forwarded at once
// finds it.
void replaceTask(Service& service, const TaskPtr& old, const TaskPtr& next) {
  next->setMaxLogs(old->maxLogs());
  if (old->historyFile) {
    if (old->Name != next->Name) moveHistoryFile(*old, historyFileName(next->Name));
    next->historyFile = old->historyFile;
  } else {
    attachNewTask(service, next);
  }
  if (old->Name != next->Name) service.runMetrics->rename(old->Name, next->Name);
  next->inheritRunOf(old);
  Task::Retirement retirement = old->retire(next);
  if (!retirement.running) next->endInheritedRun();
  next->takeOverHistory(retirement.history);
}

void removeTask(Service& service, const TaskPtr& old, const std::string& stamp) {
  // Counted, so that two deletes of one name within a second keep both files.
  static std::atomic<unsigned> deletions{0};
  old->retire(nullptr);
  moveHistoryFile(
      *old, historyFileName(old->Name) + ".deleted-" + stamp + "-" + std::to_string(++deletions));
  service.runMetrics->forget(old->Name);
}

void rebuildIndex(ConfigSnapshot& snapshot) {
  snapshot.tasksByName.clear();
  for (const TaskPtr& task : taskList(snapshot))
    snapshot.tasksByName.insert_or_assign(task->Name, task);
}

// Checks `entry` as the task in the place of `current` (null for a new one).
std::optional<EditRefusal> refusalFor(const ConfigSnapshot& snapshot, const Task& entry,
                                      const TaskPtr& current) {
  auto otherTask = [&](std::string_view name) {
    auto found = snapshot.tasksByName.find(std::string(name));
    if (found != snapshot.tasksByName.end()) return found->second != current;
    // A task that notifies itself under its new name is caught as such by the check.
    return false;
  };
  if (auto error = checkTaskEntry(entry, otherTask)) {
    return EditRefusal{400, error->field, error->message};
  }
  return std::nullopt;
}

void recordFileEntries(Service& service, const ConfigSnapshot& snapshot)
    REQUIRES(service.editMutex) {
  service.fileEntries.clear();
  for (const auto& [name, task] : snapshot.tasksByName) {
    service.fileEntries[name] = writeTaskEntry(*task);
  }
}

void saveHeld(Service& service) REQUIRES(service.editMutex) {
  ConfigSnapshotPtr current = service.registry->snapshot();
  if (auto saved = service.configFile.saveConfigAtomic(current->config); !saved) {
    logLine("WARN: Konnte " + service.configFile.path() +
            " nicht speichern: " + saved.error().message);
    return;
  }
  recordFileEntries(service, *current);
}

// What a reload leaves for a restart, said once per reload.
void warnAboutFixedSettings(const Config& running, const Config& read) {
  std::vector<std::string> keys;
  if (read.Listen != running.Listen) keys.push_back("listen");
  if (read.ScriptsDir != running.ScriptsDir) keys.push_back("scripts_dir");
  if (read.HistoryDir != running.HistoryDir) keys.push_back("history_dir");
  if (read.AuditLog != running.AuditLog) keys.push_back("audit_log");
  if (read.CSRFSecret != running.CSRFSecret) keys.push_back("csrf_secret");
  if (read.MaxConcurrentRuns != running.MaxConcurrentRuns) keys.push_back("max_concurrent_runs");
  if (read.Notify != running.Notify) keys.push_back("notify");
  if (read.NotifyCaFile != running.NotifyCaFile) keys.push_back("notify_ca_file");
  bool sameTls = read.Tls.has_value() == running.Tls.has_value() &&
                 (!read.Tls || (read.Tls->Certificate == running.Tls->Certificate &&
                                read.Tls->Key == running.Tls->Key));
  if (!sameTls) keys.push_back("tls");
  if (keys.empty()) return;
  std::string list;
  for (const std::string& key : keys) list += (list.empty() ? "" : ", ") + key;
  logLine("WARN: Geändert in tasks.json, wirkt erst nach einem Neustart: " + list);
}

bool sameAccounts(const Config& a, const Config& b) {
  return a.Username == b.Username && a.Password == b.Password && a.Users == b.Users &&
         a.Tokens == b.Tokens;
}

// Accounts and tokens take effect at once; the load has checked them already.
void takeAccounts(Service& service, const Config& previous, const Config& read) {
  if (sameAccounts(previous, read)) return;
  auto table = access::buildAccountTable(read.Username, read.Password,
                                         read.Users.value_or(std::vector<access::Entry>{}),
                                         read.Tokens.value_or(std::vector<access::Entry>{}));
  if (!table) {
    logLine("WARN: Konten nicht übernommen: " + table.error().message);
    return;
  }
  service.access->authenticator.replaceTable(std::move(*table));
  logLine("Konten und Tokens aus tasks.json übernommen.");
}

// Replaces the tasks by those of a loaded file, by name (see reloadTasks).
void applyLoaded(Service& service, LoadedConfig loaded) REQUIRES(service.editMutex) {
  ConfigSnapshotPtr previous = service.registry->snapshot();
  std::string stamp = fileStamp(service);
  ConfigSnapshot next{std::move(loaded.config), {}};
  if (loaded.generatedSecret) next.config.CSRFSecret = previous->config.CSRFSecret;
  std::vector<TaskPtr> fresh;  // to be armed once published
  int added = 0, changed = 0, removed = 0;
  for (TaskPtr& task : taskList(next)) {
    // Of two namesakes only the indexed one takes the old task's place, as at start-up.
    bool indexed = loaded.tasksByName[task->Name] == task;
    auto old = previous->tasksByName.find(task->Name);
    auto entry = service.fileEntries.find(task->Name);
    if (!indexed || old == previous->tasksByName.end()) {
      if (indexed) attachNewTask(service, task);
      fresh.push_back(task);
      ++added;
    } else if (entry != service.fileEntries.end() && entry->second == writeTaskEntry(*task)) {
      task = old->second;
    } else {
      replaceTask(service, old->second, task);
      fresh.push_back(task);
      ++changed;
    }
  }
  rebuildIndex(next);
  for (const auto& [name, task] : previous->tasksByName) {
    if (next.tasksByName.contains(name)) continue;
    removeTask(service, task, stamp);
    ++removed;
  }
  warnAboutFixedSettings(service.loaded.config, next.config);
  takeAccounts(service, previous->config, next.config);
  Config read = next.config;
  recordFileEntries(service, next);
  publish(service, std::move(next));
  for (const TaskPtr& task : fresh) service.scheduler.scheduleNext(task);
  if (service.onReload) service.onReload(read);
  logLine("tasks.json neu geladen: " + std::to_string(added) + " neu, " + std::to_string(changed) +
          " geändert, " + std::to_string(removed) + " entfernt");
}

Result<> reloadText(Service& service, std::string_view text) REQUIRES(service.editMutex) {
  auto loaded = service.configFile.loadConfigText(text, logLine);
  if (!loaded) return std::unexpected(loaded.error());
  applyLoaded(service, std::move(*loaded));
  return {};
}

// A hand edit of the file since it was last read or written is taken before anything else.
void takeHandEdit(Service& service) REQUIRES(service.editMutex) {
  auto edit = service.configFile.handEdit();
  if (!edit) {
    logLine("WARN: " + service.configFile.path() + " nicht lesbar: " + edit.error().message);
    return;
  }
  if (!*edit) return;
  logLine(service.configFile.path() + " wurde seit dem letzten Speichern geändert; lade es neu.");
  auto reloaded = reloadText(service, **edit);
  if (reloaded) return;
  auto kept = service.configFile.keepAside(**edit, fileStamp(service));
  logLine("WARN: Die Änderung an " + service.configFile.path() + " ist fehlerhaft (" +
          reloaded.error().message + ") und wird nicht übernommen; sie liegt jetzt in " +
          (kept ? *kept : "keiner Datei: " + kept.error().message));
}

}  // namespace

EditResult createTask(Service& service, TaskPtr entry) {
  MutexLock lock(service.editMutex);
  takeHandEdit(service);
  ConfigSnapshot next = copyOf(service);
  if (auto refusal = refusalFor(next, *entry, nullptr)) return std::unexpected(*refusal);
  attachNewTask(service, entry);
  taskList(next).push_back(entry);
  next.tasksByName.insert_or_assign(entry->Name, entry);
  publish(service, std::move(next));
  service.scheduler.scheduleNext(entry);
  saveHeld(service);
  return {};
}

EditResult updateTask(Service& service, std::string_view name, TaskPtr entry) {
  MutexLock lock(service.editMutex);
  takeHandEdit(service);
  ConfigSnapshot next = copyOf(service);
  TaskPtr old = service.registry->find(name);
  if (!old) return std::unexpected(notFound(name));
  if (auto refusal = refusalFor(next, *entry, old)) return std::unexpected(*refusal);
  std::vector<TaskPtr>& tasks = taskList(next);
  std::replace(tasks.begin(), tasks.end(), old, entry);
  replaceTask(service, old, entry);
  rebuildIndex(next);
  publish(service, std::move(next));
  service.scheduler.scheduleNext(entry);
  saveHeld(service);
  return {};
}

EditResult deleteTask(Service& service, std::string_view name) {
  MutexLock lock(service.editMutex);
  takeHandEdit(service);
  ConfigSnapshot next = copyOf(service);
  TaskPtr old = service.registry->find(name);
  if (!old) return std::unexpected(notFound(name));
  std::vector<TaskPtr>& tasks = taskList(next);
  std::erase(tasks, old);
  rebuildIndex(next);
  publish(service, std::move(next));
  removeTask(service, old, fileStamp(service));
  saveHeld(service);
  return {};
}

Result<> reloadTasks(Service& service) {
  MutexLock lock(service.editMutex);
  auto loaded = service.configFile.loadConfig(logLine);
  if (!loaded) {
    logLine("WARN: tasks.json nicht neu geladen: " + loaded.error().message);
    return std::unexpected(loaded.error());
  }
  applyLoaded(service, std::move(*loaded));
  return {};
}

void saveTasks(Service& service) {
  MutexLock lock(service.editMutex);
  takeHandEdit(service);
  saveHeld(service);
}

void Service::persistOrLog() { saveTasks(*this); }

}  // namespace planomat
