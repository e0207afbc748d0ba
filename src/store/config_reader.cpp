#include "store/config_reader.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8_repair.hpp"
#include "logging/log.hpp"
#include "store/json_syntax_message.hpp"
#include "store/json_value_capture.hpp"
#include "store/run_settings_json.hpp"

namespace planomat {
namespace {

namespace json = boost::json;

// Deeper nesting is refused: the parser recurses once per level, and 10,000 levels fit the
// stack of every thread that reads the file.
constexpr std::size_t kMaxDepth = 10000;

enum class Field {
  Listen,
  Username,
  Password,
  ScriptsDir,
  HistoryDir,
  Tls,
  Tasks,
  CSRFSecret,
  Name,
  Path,
  Interval,
  Enabled,
  Timeout,
  OnFailure,
  Users,
  Tokens,
  AuditLog,
  Role,
  Sha256,
  OutputEncoding,
  Certificate,
  Key,
  RunSetting,  // one of kRunSettingKeys; the task frame keeps which
  Retries,
  Count,
  Delay,
  Backoff,
  Overlap,
  CatchUp,
  RandomDelay,
  MaxConcurrentRuns,
  Notify,
  NotifyCaFile,
  PingUrl,
  Url,
  On,
};

struct KeyName {
  std::string_view key;
  Field field;
};

constexpr KeyName kConfigKeys[] = {
    {"listen", Field::Listen},
    {"username", Field::Username},
    {"password", Field::Password},
    {"scripts_dir", Field::ScriptsDir},
    {"tasks", Field::Tasks},
    {"csrf_secret", Field::CSRFSecret},
    {"history_dir", Field::HistoryDir},
    {"users", Field::Users},
    {"tokens", Field::Tokens},
    {"audit_log", Field::AuditLog},
    {"tls", Field::Tls},
    {"max_concurrent_runs", Field::MaxConcurrentRuns},
    {"notify", Field::Notify},
    {"notify_ca_file", Field::NotifyCaFile},
};

constexpr KeyName kRetryKeys[] = {
    {"count", Field::Count},
    {"delay", Field::Delay},
    {"backoff", Field::Backoff},
};

constexpr KeyName kNotifyKeys[] = {
    {"url", Field::Url},
    {"on", Field::On},
};

constexpr KeyName kTlsKeys[] = {
    {"certificate", Field::Certificate},
    {"key", Field::Key},
};

constexpr KeyName kUserKeys[] = {
    {"name", Field::Name}, {"password", Field::Password}, {"role", Field::Role}};

constexpr KeyName kTokenKeys[] = {
    {"name", Field::Name}, {"sha256", Field::Sha256}, {"role", Field::Role}};

constexpr KeyName kTaskKeys[] = {
    {"name", Field::Name},
    {"path", Field::Path},
    {"interval", Field::Interval},
    {"enabled", Field::Enabled},
    {"timeout", Field::Timeout},
    {"on_failure", Field::OnFailure},
    {"output_encoding", Field::OutputEncoding},
    {"arguments", Field::RunSetting},
    {"environment", Field::RunSetting},
    {"working_dir", Field::RunSetting},
    {"interpreter", Field::RunSetting},
    {"success_codes", Field::RunSetting},
    {"retries", Field::Retries},
    {"overlap", Field::Overlap},
    {"catch_up", Field::CatchUp},
    {"random_delay", Field::RandomDelay},
    {"notify", Field::Notify},
    {"ping_url", Field::PingUrl},
};

// The key folded for a case-insensitive match against the all-ASCII field keys: ASCII letters
// upper-cased, U+017F (long s) and U+212A (Kelvin sign) onto S and K, the only non-ASCII
// characters whose simple case folding reaches an ASCII letter. Any other non-ASCII character
// can match no field, which gives none.
std::optional<std::string> foldKey(std::string_view key) {
  constexpr std::string_view kLongS = "\xC5\xBF";
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string folded;
  while (!key.empty()) {
    auto byte = static_cast<unsigned char>(key.front());
    if (byte < 0x80) {
      folded += static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte);
      key.remove_prefix(1);
    } else if (key.starts_with(kLongS)) {
      folded += 'S';
      key.remove_prefix(kLongS.size());
    } else if (key.starts_with(kKelvinSign)) {
      folded += 'K';
      key.remove_prefix(kKelvinSign.size());
    } else {
      return std::nullopt;
    }
  }
  return folded;
}

template <std::size_t N>
std::optional<Field> matchKey(const KeyName (&names)[N], std::string_view key) {
  for (const auto& name : names) {
    if (name.key == key) return name.field;
  }
  auto folded = foldKey(key);
  if (!folded) return std::nullopt;
  for (const auto& name : names) {
    if (foldKey(name.key) == folded) return name.field;
  }
  return std::nullopt;
}

// The run setting key that a task key matched, in the spelling parseRunSettings reads.
std::string_view runSettingKey(std::string_view key) {
  for (std::string_view name : kRunSettingKeys) {
    if (name == key) return name;
  }
  auto folded = foldKey(key);
  for (std::string_view name : kRunSettingKeys) {
    if (folded && foldKey(name) == folded) return name;
  }
  return {};
}

// The persisted settings of one task object, merged in place when "tasks" is repeated.
struct TaskSettings {
  std::string Name;
  std::string Path;
  std::string Interval;
  bool Enabled = false;
  std::string Timeout;
  std::string OnFailure;
  std::string OutputEncoding;
  // The run setting members as read, for parseRunSettings; and the first key that one of their
  // objects held twice.
  json::object runSettings;
  std::optional<std::string> repeatedKey;
  RunPolicy Policy;
  std::optional<NotifySettings> Notify;
  std::string PingUrl;
};

// What the next JSON value is read into.
enum class Expect {
  Config,
  Text,
  Flag,
  TaskList,
  TaskObject,
  EntryList,
  EntryObject,
  TlsObject,
  RunSetting,
  RetriesObject,
  Integer,
  Number,
  NotifyObject,
  TextList,
  ListText,  // an element of a TextList
  Anything
};

struct Target {
  Expect expect = Expect::Anything;
  std::string_view key = {};  // the field's key, for type messages
  std::string* text = nullptr;
  bool* flag = nullptr;
  bool tokens = false;  // EntryList and EntryObject: the "tokens" list, else "users"
  std::int64_t* integer = nullptr;
  double* number = nullptr;
  std::optional<NotifySettings>* notify = nullptr;          // NotifyObject
  std::optional<std::vector<std::string>>* list = nullptr;  // TextList
};

// One open level of the document.
struct Frame {
  enum class Kind {
    Root,
    ConfigObject,
    TaskList,
    TaskObject,
    EntryList,
    EntryObject,
    TlsObject,
    RunSetting,  // inside a run setting's array or object: every event goes to the capture
    RetriesObject,
    NotifyObject,
    TextList,
    Skipped
  };
  explicit Frame(Kind k, std::size_t i = 0) : kind(k), index(i) {}
  Kind kind;
  std::size_t index = 0;        // TaskList: position of the next element; TaskObject: its own
  std::optional<Field> field;   // object frames: the current key's field, none when unknown
  std::string_view runSetting;  // TaskObject: the key of the current run setting
  bool tokens = false;          // EntryList and EntryObject: the "tokens" list, else "users"
  // NotifyObject: the settings read into; TextList: the list appended to. Both stay in place
  // while their frame is open.
  NotifySettings* notify = nullptr;
  std::vector<std::string>* list = nullptr;
};

// The SAX handler: binds the parser's events to the configuration and records the first
// unknown key or wrongly typed value without stopping, so a later syntax error still wins.
class ConfigBinder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // With `taskRoot`, the document is one task object, as an element of "tasks" is.
  explicit ConfigBinder(bool taskRoot = false) : taskRoot_(taskRoot) {
    frames_.emplace_back(Frame::Kind::Root);
    if (taskRoot_) tasks_.emplace();
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (capturing()) {
      capture_.add(json::object());
      return true;
    }
    Target target = currentTarget();
    switch (target.expect) {
      case Expect::RunSetting:
        frames_.emplace_back(Frame::Kind::RunSetting);
        capture_.add(json::object());
        break;
      case Expect::Config:
        frames_.emplace_back(Frame::Kind::ConfigObject);
        break;
      case Expect::TaskObject:
        frames_.emplace_back(Frame::Kind::TaskObject, claimTask(frames_.back().index));
        break;
      case Expect::EntryObject:
        entries(target.tokens).emplace_back();
        frames_.emplace_back(Frame::Kind::EntryObject, entries(target.tokens).size() - 1);
        frames_.back().tokens = target.tokens;
        break;
      case Expect::TlsObject:
        if (!config_.Tls) config_.Tls.emplace();  // a repeated "tls" is merged, as tasks are
        frames_.emplace_back(Frame::Kind::TlsObject);
        break;
      case Expect::RetriesObject: {
        std::size_t task = frames_.back().index;
        auto& retries = (*tasks_)[task].Policy.Retries;
        if (!retries) retries.emplace();  // merged when repeated, as tasks are
        frames_.emplace_back(Frame::Kind::RetriesObject, task);
        break;
      }
      case Expect::NotifyObject:
        if (!*target.notify) target.notify->emplace();  // merged when repeated, as "tls" is
        frames_.emplace_back(Frame::Kind::NotifyObject);
        frames_.back().notify = &**target.notify;
        break;
      default:
        mismatch(target, "an object");
        frames_.emplace_back(Frame::Kind::Skipped);
    }
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) { return closeContainer(); }

  bool on_array_begin(json::error_code&) {
    if (capturing()) {
      capture_.add(json::array());
      return true;
    }
    Target target = currentTarget();
    if (target.expect == Expect::RunSetting) {
      frames_.emplace_back(Frame::Kind::RunSetting);
      capture_.add(json::array());
      return true;
    }
    if (target.expect == Expect::TaskList) {
      if (!tasks_) tasks_.emplace();
      frames_.emplace_back(Frame::Kind::TaskList);
      return true;
    }
    if (target.expect == Expect::EntryList) {
      // A repeated key takes the list read last.
      entryList(target.tokens).emplace();
      frames_.emplace_back(Frame::Kind::EntryList);
      frames_.back().tokens = target.tokens;
      return true;
    }
    if (target.expect == Expect::TextList) {
      target.list->emplace();  // a repeated key takes the list read last
      frames_.emplace_back(Frame::Kind::TextList);
      frames_.back().list = &**target.list;
      return true;
    }
    mismatch(target, "an array");
    frames_.emplace_back(Frame::Kind::Skipped);
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    // The list takes the length of the array read last.
    if (frames_.back().kind == Frame::Kind::TaskList) tasks_->resize(frames_.back().index);
    return closeContainer();
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }

  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    std::string key = takePending(last);
    Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::RunSetting) {
      capture_.key(std::move(key));
      return true;
    }
    if (frame.kind == Frame::Kind::ConfigObject) {
      frame.field = matchKey(kConfigKeys, key);
    } else if (frame.kind == Frame::Kind::TaskObject) {
      frame.field = matchKey(kTaskKeys, key);
      frame.runSetting = runSettingKey(key);
    } else if (frame.kind == Frame::Kind::EntryObject) {
      frame.field = frame.tokens ? matchKey(kTokenKeys, key) : matchKey(kUserKeys, key);
    } else if (frame.kind == Frame::Kind::TlsObject) {
      frame.field = matchKey(kTlsKeys, key);
    } else if (frame.kind == Frame::Kind::RetriesObject) {
      frame.field = matchKey(kRetryKeys, key);
    } else if (frame.kind == Frame::Kind::NotifyObject) {
      frame.field = matchKey(kNotifyKeys, key);
    } else {
      return true;
    }
    if (!frame.field) problem("json: unknown field " + quoteText(key));
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }

  bool on_string(json::string_view last, std::size_t, json::error_code&) {
    std::string text = takePending(last);
    if (capturing()) {
      capture_.add(json::string(text));
      return true;
    }
    Target target = currentTarget();
    if (target.expect == Expect::Text) {
      *target.text = std::move(text);
    } else if (target.expect == Expect::RunSetting) {
      storeRunSetting(json::string(text));
    } else if (target.expect == Expect::ListText) {
      frames_.back().list->push_back(std::move(text));
    } else {
      mismatch(target, "a string");
    }
    return valueDone();
  }

  bool on_bool(bool value, json::error_code&) {
    if (capturing()) {
      capture_.add(value);
      return true;
    }
    Target target = currentTarget();
    if (target.expect == Expect::Flag) {
      *target.flag = value;
    } else if (target.expect == Expect::RunSetting) {
      storeRunSetting(value);
    } else {
      mismatch(target, "a boolean");
    }
    return valueDone();
  }

  bool on_null(json::error_code&) {
    if (capturing()) {
      capture_.add(nullptr);
      return true;
    }
    Target target = currentTarget();
    if (target.expect == Expect::RunSetting) storeRunSetting(nullptr);
    // null leaves a text or a flag as it was, and a top-level null sets nothing.
    if (target.expect == Expect::TaskList) tasks_.reset();
    if (target.expect == Expect::TlsObject) config_.Tls.reset();
    if (target.expect == Expect::NotifyObject) target.notify->reset();
    if (target.expect == Expect::TextList) target.list->reset();  // back to the default
    if (target.expect == Expect::ListText) mismatch(target, "null");
    if (target.expect == Expect::TaskObject) mismatch(target, "null");
    if (target.expect == Expect::EntryList) entryList(target.tokens).reset();
    if (target.expect == Expect::EntryObject) mismatch(target, "null");
    if (target.expect == Expect::RetriesObject)
      (*tasks_)[frames_.back().index].Policy.Retries.reset();
    if (target.expect == Expect::Integer || target.expect == Expect::Number) {
      mismatch(target, "null");
    }
    return valueDone();
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    Target target = currentTarget();
    if (target.expect == Expect::Integer) {
      *target.integer = value;
      return valueDone();
    }
    if (target.expect == Expect::Number) {
      *target.number = static_cast<double>(value);
      return valueDone();
    }
    return number(value);
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
    Target target = currentTarget();
    if (target.expect == Expect::Number) {
      *target.number = static_cast<double>(value);
      return valueDone();
    }
    if (target.expect == Expect::Integer) {
      problem("json: \"" + std::string(target.key) + "\" is too large");
      return valueDone();
    }
    return number(value);
  }
  bool on_double(double value, json::string_view, json::error_code&) {
    Target target = currentTarget();
    if (target.expect == Expect::Number) {
      *target.number = value;
      return valueDone();
    }
    return number(value);
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  const std::optional<std::string>& firstProblem() const { return firstProblem_; }

  // The configuration, or the first task whose run settings are malformed.
  Result<Config> takeConfig() {
    if (tasks_) {
      config_.Tasks.emplace();
      for (auto& settings : *tasks_) {
        auto task = makeTask(std::move(settings));
        if (!task) return std::unexpected(task.error());
        config_.Tasks->push_back(std::move(*task));
      }
    }
    config_.Users = std::move(users_);
    config_.Tokens = std::move(tokens_);
    return std::move(config_);
  }

  Result<TaskPtr> takeTask() { return makeTask(std::move(tasks_->at(0))); }

 private:
  static Result<TaskPtr> makeTask(TaskSettings settings) {
    auto runSettings = parseRunSettings(settings.runSettings);
    if (!runSettings || settings.repeatedKey) {
      std::string reason = runSettings ? quoteText(*settings.repeatedKey) + " steht zweimal darin"
                                       : runSettings.error().message;
      return fail(ErrorKind::faulty, "Task " + quoteText(settings.Name) + ": " + reason);
    }
    auto task = std::make_shared<Task>();
    task->Run = std::move(*runSettings);
    task->Name = std::move(settings.Name);
    task->Path = std::move(settings.Path);
    task->Timeout = std::move(settings.Timeout);
    task->OnFailure = std::move(settings.OnFailure);
    task->OutputEncoding = std::move(settings.OutputEncoding);
    task->Policy = std::move(settings.Policy);
    task->Notify = std::move(settings.Notify);
    task->PingUrl = std::move(settings.PingUrl);
    task->setSchedule(std::move(settings.Interval), settings.Enabled);
    return task;
  }

  Target currentTarget() {
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::Root:
        return taskRoot_ ? Target{Expect::TaskObject, "task"} : Target{Expect::Config};
      case Frame::Kind::TaskList:
        return {Expect::TaskObject, "tasks"};
      case Frame::Kind::ConfigObject:
        return frame.field ? configTarget(*frame.field) : Target{};
      case Frame::Kind::TaskObject:
        return frame.field ? taskTarget(*frame.field, (*tasks_)[frame.index]) : Target{};
      case Frame::Kind::EntryList:
        return {Expect::EntryObject, frame.tokens ? "tokens" : "users", nullptr, nullptr,
                frame.tokens};
      case Frame::Kind::EntryObject:
        return frame.field ? entryTarget(*frame.field, entries(frame.tokens)[frame.index])
                           : Target{};
      case Frame::Kind::TlsObject:
        return frame.field ? tlsTarget(*frame.field, *config_.Tls) : Target{};
      case Frame::Kind::NotifyObject:
        return frame.field ? notifyTarget(*frame.field, *frame.notify) : Target{};
      case Frame::Kind::TextList:
        return {.expect = Expect::ListText, .key = "on"};
      case Frame::Kind::RetriesObject:
        return frame.field ? retryTarget(*frame.field, *(*tasks_)[frame.index].Policy.Retries)
                           : Target{};
      case Frame::Kind::RunSetting:
      case Frame::Kind::Skipped:
        break;
    }
    return {};
  }

  Target configTarget(Field field) {
    switch (field) {
      case Field::Listen:
        return text("listen", config_.Listen);
      case Field::Username:
        return text("username", config_.Username);
      case Field::Password:
        return text("password", config_.Password);
      case Field::ScriptsDir:
        return text("scripts_dir", config_.ScriptsDir);
      case Field::CSRFSecret:
        return text("csrf_secret", config_.CSRFSecret);
      case Field::HistoryDir:
        return text("history_dir", config_.HistoryDir);
      case Field::Tasks:
        return {Expect::TaskList, "tasks"};
      case Field::AuditLog:
        return text("audit_log", config_.AuditLog);
      case Field::Users:
        return {Expect::EntryList, "users", nullptr, nullptr, false};
      case Field::Tokens:
        return {Expect::EntryList, "tokens", nullptr, nullptr, true};
      case Field::Tls:
        return {Expect::TlsObject, "tls"};
      case Field::MaxConcurrentRuns:
        if (!config_.MaxConcurrentRuns) config_.MaxConcurrentRuns.emplace(0);
        return integer("max_concurrent_runs", *config_.MaxConcurrentRuns);
      case Field::Notify:
        return {.expect = Expect::NotifyObject, .key = "notify", .notify = &config_.Notify};
      case Field::NotifyCaFile:
        return text("notify_ca_file", config_.NotifyCaFile);
      default:
        return {};
    }
  }

  static Target notifyTarget(Field field, NotifySettings& notify) {
    switch (field) {
      case Field::Url:
        return text("url", notify.Url);
      case Field::On:
        return {.expect = Expect::TextList, .key = "on", .list = &notify.On};
      default:
        return {};
    }
  }

  static Target tlsTarget(Field field, TlsSettings& tls) {
    switch (field) {
      case Field::Certificate:
        return text("certificate", tls.Certificate);
      case Field::Key:
        return text("key", tls.Key);
      default:
        return {};
    }
  }

  static Target taskTarget(Field field, TaskSettings& task) {
    switch (field) {
      case Field::Name:
        return text("name", task.Name);
      case Field::Path:
        return text("path", task.Path);
      case Field::Interval:
        return text("interval", task.Interval);
      case Field::Timeout:
        return text("timeout", task.Timeout);
      case Field::OnFailure:
        return text("on_failure", task.OnFailure);
      case Field::OutputEncoding:
        return text("output_encoding", task.OutputEncoding);
      case Field::Enabled:
        return {Expect::Flag, "enabled", nullptr, &task.Enabled};
      case Field::Notify:
        return {.expect = Expect::NotifyObject, .key = "notify", .notify = &task.Notify};
      case Field::PingUrl:
        return text("ping_url", task.PingUrl);
      case Field::RunSetting:
        return {Expect::RunSetting};
      case Field::Retries:
        return {Expect::RetriesObject, "retries"};
      case Field::Overlap:
        return text("overlap", task.Policy.Overlap);
      case Field::CatchUp:
        return {Expect::Flag, "catch_up", nullptr, &task.Policy.CatchUp};
      case Field::RandomDelay:
        return text("random_delay", task.Policy.RandomDelay);
      default:
        return {};
    }
  }

  static Target retryTarget(Field field, RetrySettings& retries) {
    switch (field) {
      case Field::Count:
        return integer("count", retries.Count);
      case Field::Delay:
        return text("delay", retries.Delay);
      case Field::Backoff:
        return {Expect::Number, "backoff", nullptr, nullptr, false, nullptr, &retries.Backoff};
      default:
        return {};
    }
  }

  static Target entryTarget(Field field, access::Entry& entry) {
    switch (field) {
      case Field::Name:
        return text("name", entry.Name);
      case Field::Password:
        return text("password", entry.Secret);
      case Field::Sha256:
        return text("sha256", entry.Secret);
      case Field::Role:
        return text("role", entry.Role);
      default:
        return {};
    }
  }

  std::optional<std::vector<access::Entry>>& entryList(bool tokens) {
    return tokens ? tokens_ : users_;
  }

  std::vector<access::Entry>& entries(bool tokens) { return *entryList(tokens); }

  static Target text(std::string_view key, std::string& field) {
    return {Expect::Text, key, &field, nullptr};
  }

  static Target integer(std::string_view key, std::int64_t& field) {
    return {Expect::Integer, key, nullptr, nullptr, false, &field};
  }

  // An element at a position where a task already stands is read into that task.
  std::size_t claimTask(std::size_t position) {
    if (position >= tasks_->size()) tasks_->resize(position + 1);
    return position;
  }

  bool closeContainer() {
    if (frames_.back().kind == Frame::Kind::RunSetting) {
      if (!capture_.close()) return true;
      frames_.pop_back();
      storeRunSetting(capture_.take());
      return valueDone();
    }
    frames_.pop_back();
    return valueDone();
  }

  bool capturing() const { return frames_.back().kind == Frame::Kind::RunSetting; }

  // The value of the current task key, which is a run setting; a repeated key takes the value
  // read last, as every task key does.
  void storeRunSetting(json::value value) {
    const Frame& frame = frames_.back();
    TaskSettings& task = (*tasks_)[frame.index];
    task.runSettings[frame.runSetting] = std::move(value);
    if (auto repeated = capture_.takeRepeatedKey(); repeated && !task.repeatedKey) {
      task.repeatedKey = std::move(repeated);
    }
  }

  bool valueDone() {
    if (frames_.back().kind == Frame::Kind::TaskList) ++frames_.back().index;
    return true;
  }

  bool number(json::value value) {
    if (capturing()) {
      capture_.add(std::move(value));
      return true;
    }
    Target target = currentTarget();
    if (target.expect == Expect::RunSetting) {
      storeRunSetting(std::move(value));
    } else {
      mismatch(target, "a number");
    }
    return valueDone();
  }

  std::string takePending(json::string_view last) {
    pending_.append(last.data(), last.size());
    std::string text = repairUtf8(pending_);
    pending_.clear();
    return text;
  }

  void mismatch(const Target& target, std::string_view found) {
    std::string key = "\"" + std::string(target.key) + "\"";
    switch (target.expect) {
      case Expect::Config:
        return problem("json: the configuration must be an object, not " + std::string(found));
      case Expect::Text:
        return problem("json: " + key + " must be a string, not " + std::string(found));
      case Expect::Flag:
        return problem("json: " + key + " must be true or false, not " + std::string(found));
      case Expect::TaskList:
        return problem("json: " + key + " must be an array of task objects, not " +
                       std::string(found));
      case Expect::TaskObject:
        return problem("json: each element of " + key + " must be a task object, not " +
                       std::string(found));
      case Expect::EntryList:
        return problem("json: " + key + " must be an array of objects, not " + std::string(found));
      case Expect::EntryObject:
        return problem("json: each element of " + key + " must be an object, not " +
                       std::string(found));
      case Expect::TlsObject:
        return problem("json: " + key + " must be an object with \"certificate\" and \"key\", " +
                       "not " + std::string(found));
      case Expect::NotifyObject:
        return problem("json: " + key + " must be an object with \"url\" and \"on\", not " +
                       std::string(found));
      case Expect::TextList:
        return problem("json: " + key + " must be an array of strings, not " + std::string(found));
      case Expect::ListText:
        return problem("json: each element of " + key + " must be a string, not " +
                       std::string(found));
      case Expect::RetriesObject:
        return problem("json: " + key + " must be an object with \"count\", \"delay\" and " +
                       "\"backoff\", not " + std::string(found));
      case Expect::Integer:
        return problem("json: " + key + " must be a whole number, not " + std::string(found));
      case Expect::Number:
        return problem("json: " + key + " must be a number, not " + std::string(found));
      case Expect::RunSetting:
      case Expect::Anything:
        return;
    }
  }

  void problem(std::string message) {
    if (!firstProblem_) firstProblem_ = std::move(message);
  }

  std::vector<Frame> frames_;
  std::string pending_;  // the parts of the key or string being read
  Config config_;
  std::optional<std::vector<TaskSettings>> tasks_;
  std::optional<std::vector<access::Entry>> users_;
  std::optional<std::vector<access::Entry>> tokens_;
  std::optional<std::string> firstProblem_;
  ValueCapture capture_;
  bool taskRoot_ = false;
};

bool isJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Runs the binder over the first JSON value and gives what `take` makes of it.
template <typename Value>
Result<Value> parseWith(std::string_view text, bool taskRoot,
                        Result<Value> (*take)(ConfigBinder& binder)) {
  if (std::all_of(text.begin(), text.end(), isJsonWhiteSpace)) {
    return fail(ErrorKind::faulty, "EOF");
  }
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD by the binder
  options.max_depth = kMaxDepth;
  json::basic_parser<ConfigBinder> parser(options, taskRoot);
  json::error_code error;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), error);
  if (error) return fail(ErrorKind::faulty, jsonSyntaxMessage(text, consumed, error));
  if (const auto& problem = parser.handler().firstProblem()) {
    return fail(ErrorKind::faulty, *problem);
  }
  return take(parser.handler());
}

Result<Config> parseConfig(std::string_view text) {
  return parseWith<Config>(text, false, [](ConfigBinder& binder) { return binder.takeConfig(); });
}

}  // namespace

Result<Config> readConfig(std::string_view text) {
  try {
    return parseConfig(text);
  } catch (const std::exception& exception) {
    return fail(ErrorKind::faulty, std::string("json: ") + exception.what());
  }
}

Result<TaskPtr> readTaskEntry(std::string_view text) {
  try {
    return parseWith<TaskPtr>(text, true, [](ConfigBinder& binder) { return binder.takeTask(); });
  } catch (const std::exception& exception) {
    return fail(ErrorKind::faulty, std::string("json: ") + exception.what());
  }
}

}  // namespace planomat
