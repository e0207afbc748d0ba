#include "store/config_reader.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8_repair.hpp"
#include "logging/log.hpp"
#include "store/json_syntax_message.hpp"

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
    {"notify", Field::Notify},
    {"notify_ca_file", Field::NotifyCaFile},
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

// The persisted settings of one task object, merged in place when "tasks" is repeated.
struct TaskSettings {
  std::string Name;
  std::string Path;
  std::string Interval;
  bool Enabled = false;
  std::string Timeout;
  std::string OnFailure;
  std::string OutputEncoding;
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
    NotifyObject,
    TextList,
    Skipped
  };
  explicit Frame(Kind k, std::size_t i = 0) : kind(k), index(i) {}
  Kind kind;
  std::size_t index = 0;       // TaskList: position of the next element; TaskObject: its own
  std::optional<Field> field;  // object frames: the current key's field, none when unknown
  bool tokens = false;         // EntryList and EntryObject: the "tokens" list, else "users"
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

  ConfigBinder() { frames_.emplace_back(Frame::Kind::Root); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    Target target = currentTarget();
    switch (target.expect) {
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
    Target target = currentTarget();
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
    if (frame.kind == Frame::Kind::ConfigObject) {
      frame.field = matchKey(kConfigKeys, key);
    } else if (frame.kind == Frame::Kind::TaskObject) {
      frame.field = matchKey(kTaskKeys, key);
    } else if (frame.kind == Frame::Kind::EntryObject) {
      frame.field = frame.tokens ? matchKey(kTokenKeys, key) : matchKey(kUserKeys, key);
    } else if (frame.kind == Frame::Kind::TlsObject) {
      frame.field = matchKey(kTlsKeys, key);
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
    Target target = currentTarget();
    if (target.expect == Expect::Text) {
      *target.text = std::move(text);
    } else if (target.expect == Expect::ListText) {
      frames_.back().list->push_back(std::move(text));
    } else {
      mismatch(target, "a string");
    }
    return valueDone();
  }

  bool on_bool(bool value, json::error_code&) {
    Target target = currentTarget();
    if (target.expect == Expect::Flag) {
      *target.flag = value;
    } else {
      mismatch(target, "a boolean");
    }
    return valueDone();
  }

  bool on_null(json::error_code&) {
    Target target = currentTarget();
    // null leaves a text or a flag as it was, and a top-level null sets nothing.
    if (target.expect == Expect::TaskList) tasks_.reset();
    if (target.expect == Expect::TlsObject) config_.Tls.reset();
    if (target.expect == Expect::NotifyObject) target.notify->reset();
    if (target.expect == Expect::TextList) target.list->reset();  // back to the default
    if (target.expect == Expect::ListText) mismatch(target, "null");
    if (target.expect == Expect::TaskObject) mismatch(target, "null");
    if (target.expect == Expect::EntryList) entryList(target.tokens).reset();
    if (target.expect == Expect::EntryObject) mismatch(target, "null");
    return valueDone();
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return number(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return number(); }
  bool on_double(double, json::string_view, json::error_code&) { return number(); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  const std::optional<std::string>& firstProblem() const { return firstProblem_; }

  Config takeConfig() {
    if (tasks_) {
      config_.Tasks.emplace();
      for (auto& settings : *tasks_) config_.Tasks->push_back(makeTask(std::move(settings)));
    }
    config_.Users = std::move(users_);
    config_.Tokens = std::move(tokens_);
    return std::move(config_);
  }

 private:
  static TaskPtr makeTask(TaskSettings settings) {
    auto task = std::make_shared<Task>();
    task->Name = std::move(settings.Name);
    task->Path = std::move(settings.Path);
    task->Timeout = std::move(settings.Timeout);
    task->OnFailure = std::move(settings.OnFailure);
    task->OutputEncoding = std::move(settings.OutputEncoding);
    task->Notify = std::move(settings.Notify);
    task->PingUrl = std::move(settings.PingUrl);
    task->setSchedule(std::move(settings.Interval), settings.Enabled);
    return task;
  }

  Target currentTarget() {
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::Root:
        return {Expect::Config};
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

  // An element at a position where a task already stands is read into that task.
  std::size_t claimTask(std::size_t position) {
    if (position >= tasks_->size()) tasks_->resize(position + 1);
    return position;
  }

  bool closeContainer() {
    frames_.pop_back();
    return valueDone();
  }

  bool valueDone() {
    if (frames_.back().kind == Frame::Kind::TaskList) ++frames_.back().index;
    return true;
  }

  bool number() {
    mismatch(currentTarget(), "a number");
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
};

bool isJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Result<Config> parseConfig(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), isJsonWhiteSpace)) {
    return fail(ErrorKind::faulty, "EOF");
  }
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD by the binder
  options.max_depth = kMaxDepth;
  json::basic_parser<ConfigBinder> parser(options);
  json::error_code error;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), error);
  if (error) return fail(ErrorKind::faulty, jsonSyntaxMessage(text, consumed, error));
  if (const auto& problem = parser.handler().firstProblem()) {
    return fail(ErrorKind::faulty, *problem);
  }
  return parser.handler().takeConfig();
}

}  // namespace

Result<Config> readConfig(std::string_view text) {
  try {
    return parseConfig(text);
  } catch (const std::exception& exception) {
    return fail(ErrorKind::faulty, std::string("json: ") + exception.what());
  }
}

}  // namespace planomat
