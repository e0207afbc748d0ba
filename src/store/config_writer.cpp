#include "store/config_writer.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "base/json_string.hpp"
#include "store/run_settings_json.hpp"

namespace planomat {
namespace {

// An object's members in writing order, each value already in its JSON form.
using Members = std::vector<std::pair<std::string_view, std::string>>;

std::string indentation(std::size_t level) { return std::string(2 * level, ' '); }

// The object opened on a line at `level`; its members stand one level deeper.
std::string objectText(const Members& members, std::size_t level) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += indentation(level + 1);
    appendJsonString(out, members[i].first);
    out += ": ";
    out += members[i].second;
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  out += indentation(level) + "}";
  return out;
}

void addText(Members& members, std::string_view key, std::string_view text) {
  members.emplace_back(key, jsonString(text));
}

std::string numberText(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// The policies as they were read; absent ones stay absent.
void addRunPolicy(Members& members, const RunPolicy& policy, std::size_t level) {
  if (policy.Retries) {
    Members retries;
    retries.emplace_back("count", std::to_string(policy.Retries->Count));
    addText(retries, "delay", policy.Retries->Delay);
    retries.emplace_back("backoff", numberText(policy.Retries->Backoff));
    members.emplace_back("retries", objectText(retries, level + 1));
  }
  if (!policy.Overlap.empty()) addText(members, "overlap", policy.Overlap);
  if (policy.CatchUp) members.emplace_back("catch_up", "true");
  if (!policy.RandomDelay.empty()) addText(members, "random_delay", policy.RandomDelay);
}

// The "on" list on its key's line: ["failure", "recovery"].
std::string textListText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    appendJsonString(out, texts[i]);
  }
  return out + "]";
}

// The object opened on a member line at `level`.
std::string notifyText(const NotifySettings& notify, std::size_t level) {
  Members members;
  addText(members, "url", notify.Url);
  if (notify.On) members.emplace_back("on", textListText(*notify.On));
  return objectText(members, level);
}

std::string taskText(const Task& task, std::size_t level) {
  TaskSettings settings = task.settings();
  const std::string& interval = settings.Interval;
  bool enabled = settings.Enabled;
  Members members;
  addText(members, "name", task.Name);
  addText(members, "path", task.Path);
  if (!interval.empty()) addText(members, "interval", interval);
  if (enabled) members.emplace_back("enabled", "true");
  if (!task.Timeout.empty()) addText(members, "timeout", task.Timeout);
  if (!task.OnFailure.empty()) addText(members, "on_failure", task.OnFailure);
  if (!task.OutputEncoding.empty()) addText(members, "output_encoding", task.OutputEncoding);
  for (auto& member : runSettingMembers(task.Run, level + 1)) members.push_back(std::move(member));
  addRunPolicy(members, task.Policy, level);
  if (task.Notify) members.emplace_back("notify", notifyText(*task.Notify, level + 1));
  if (!task.PingUrl.empty()) addText(members, "ping_url", task.PingUrl);
  return objectText(members, level);
}

// The task list opened on a line at level 1; its task objects stand at level 2.
std::string taskListText(const std::optional<std::vector<TaskPtr>>& tasks) {
  if (!tasks) return "null";
  if (tasks->empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    const TaskPtr& task = (*tasks)[i];
    out += indentation(2);
    out += task ? taskText(*task, 2) : "null";
    if (i + 1 < tasks->size()) out += ',';
    out += '\n';
  }
  out += indentation(1) + "]";
  return out;
}

// A "users" or "tokens" list at level 1, `secretKey` naming each element's secret.
std::string entryListText(const std::vector<access::Entry>& entries, std::string_view secretKey) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Members members;
    addText(members, "name", entries[i].Name);
    addText(members, secretKey, entries[i].Secret);
    addText(members, "role", entries[i].Role);
    out += indentation(2) + objectText(members, 2);
    if (i + 1 < entries.size()) out += ',';
    out += '\n';
  }
  out += indentation(1) + "]";
  return out;
}

// The object opened on a line at level 1.
std::string tlsText(const TlsSettings& tls) {
  Members members;
  addText(members, "certificate", tls.Certificate);
  addText(members, "key", tls.Key);
  return objectText(members, 1);
}

}  // namespace

std::string writeTaskEntry(const Task& task) { return taskText(task, 0); }

std::string writeConfig(const Config& config) {
  Members members;
  addText(members, "listen", config.Listen);
  addText(members, "username", config.Username);
  addText(members, "password", config.Password);
  addText(members, "scripts_dir", config.ScriptsDir);
  if (!config.HistoryDir.empty()) addText(members, "history_dir", config.HistoryDir);
  if (config.Tls) members.emplace_back("tls", tlsText(*config.Tls));
  members.emplace_back("tasks", taskListText(config.Tasks));
  if (!config.CSRFSecret.empty()) addText(members, "csrf_secret", config.CSRFSecret);
  if (config.Users) members.emplace_back("users", entryListText(*config.Users, "password"));
  if (config.Tokens) members.emplace_back("tokens", entryListText(*config.Tokens, "sha256"));
  if (!config.AuditLog.empty()) addText(members, "audit_log", config.AuditLog);
  if (config.MaxConcurrentRuns) {
    members.emplace_back("max_concurrent_runs", std::to_string(*config.MaxConcurrentRuns));
  }
  if (config.Notify) members.emplace_back("notify", notifyText(*config.Notify, 1));
  if (!config.NotifyCaFile.empty()) addText(members, "notify_ca_file", config.NotifyCaFile);
  return objectText(members, 0);
}

}  // namespace planomat
