#include "access/audit_log.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>

#include "base/json_string.hpp"
#include "logging/time_text.hpp"

namespace planomat::access {
namespace {

void addText(std::string& out, std::string_view key, std::string_view value) {
  out += out.size() > 1 ? "," : "";
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, value);
}

// The whole file, or empty when it does not exist.
Result<std::string> readWhole(platform::HistoryFileSystem& files, const std::string& path) {
  auto file = files.openForReading(path);
  if (!file) return std::unexpected(file.error());
  std::string text;
  if (!*file) return text;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    auto count = (*file)->read(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return text;
    text.append(buffer.data(), *count);
  }
}

bool isJsonObject(std::string_view line) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(line, error);
  return !error && value.is_object();
}

// Adds the file's whole lines, newest first, until `lines` holds `limit`.
void collectNewest(std::string_view text, std::size_t limit, std::vector<std::string>& lines) {
  while (!text.empty() && lines.size() < limit) {
    if (text.back() == '\n') text.remove_suffix(1);
    std::size_t start = text.rfind('\n');
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(start);
    if (isJsonObject(line)) lines.emplace_back(line);
    text = text.substr(0, start);
  }
}

}  // namespace

std::string auditLine(const AuditRecord& record) {
  std::string out = "{";
  addText(out, "time", rfc3339(record.time.wall));
  addText(out, "account", record.account);
  addText(out, "role", record.role);
  addText(out, "address", record.address);
  addText(out, "action", record.action);
  if (!record.task.empty()) addText(out, "task", record.task);
  if (record.from) addText(out, "from", *record.from);
  if (record.to) addText(out, "to", *record.to);
  out += ",\"status\":" + std::to_string(record.status) + "}";
  return out;
}

AuditLog::AuditLog(platform::HistoryFileSystem& files, std::string path, LogSink log,
                   std::size_t rollSize)
    : files_(files), path_(std::move(path)), log_(std::move(log)), rollSize_(rollSize) {}

void AuditLog::record(const AuditRecord& record) {
  MutexLock lock(mutex_);
  auto appended = append(auditLine(record) + "\n");
  if (appended) {
    failing_ = false;
    return;
  }
  // The next line opens the file anew and starts on a line of its own.
  file_.reset();
  if (failing_) return;
  failing_ = true;
  log_("WARN: Audit-Log nicht verfügbar: " + appended.error().message);
}

Result<> AuditLog::open() {
  auto existing = readWhole(files_, path_);
  if (!existing) return std::unexpected(existing.error());
  auto file = files_.openForAppend(path_);
  if (!file) return std::unexpected(file.error());
  file_ = std::move(*file);
  size_ = existing->size();
  needsLineFeed_ = !existing->empty() && existing->back() != '\n';
  return {};
}

Result<> AuditLog::rollOver() {
  if (auto closed = file_->close(); !closed) return closed;
  file_.reset();
  if (auto moved = files_.replaceFile(path_, path_ + ".1"); !moved) return moved;
  return open();
}

Result<> AuditLog::append(std::string line) {
  if (!file_) {
    if (auto opened = open(); !opened) return opened;
  }
  if (size_ > 0 && size_ + line.size() > rollSize_) {
    if (auto rolled = rollOver(); !rolled) return rolled;
  }
  // A line that a crash cut off keeps its own line, so that it is skipped alone.
  if (needsLineFeed_) line.insert(line.begin(), '\n');
  if (auto written = file_->write(line); !written) {
    needsLineFeed_ = true;
    return written;
  }
  size_ += line.size();
  needsLineFeed_ = false;
  return file_->sync();
}

Result<std::vector<std::string>> AuditLog::newest(std::size_t limit) {
  MutexLock lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& path : {path_, path_ + ".1"}) {
    if (lines.size() >= limit) break;
    auto text = readWhole(files_, path);
    if (!text) return std::unexpected(text.error());
    collectNewest(*text, limit, lines);
  }
  return lines;
}

}  // namespace planomat::access
