#include "web/status_document.hpp"

#include <algorithm>
#include <string_view>

#include "base/json_string.hpp"

namespace planomat {
namespace {

// Input bytes escaped at a time; even fully escaped (6 bytes each) this stays near the piece.
constexpr std::size_t kOutputSlice = 8 * 1024;
// The first piece goes out soon; the later ones are large, so that a long document takes few
// writes. Larger ones would be faster still, but each is held while it is written, and the
// process's peak memory is to stay near the size of the histories.
constexpr std::size_t kFirstPiece = 64 * 1024;
constexpr std::size_t kLaterPiece = 1024 * 1024;
// Room beyond a full piece for a slice escaped whole and the fields around it.
constexpr std::size_t kPieceSlack = 8 * kOutputSlice;

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where the next slice of `text` may end: before a byte that does not continue a UTF-8
// sequence, so no sequence is split; within a long run of stray continuation bytes (which
// are each replaced anyway) the slice may end anywhere at least three bytes into the run.
std::size_t sliceEnd(std::string_view text, std::size_t begin) {
  std::size_t end = std::min(text.size(), begin + kOutputSlice);
  if (end == text.size()) return end;
  for (std::size_t cut = end; cut > begin; --cut) {
    if (!isContinuationByte(text[cut])) return cut;
    if (cut >= begin + 3 && isContinuationByte(text[cut - 1]) &&
        isContinuationByte(text[cut - 2]) && isContinuationByte(text[cut - 3])) {
      return cut;
    }
  }
  return end;
}

// Collects the document and hands it to the response whenever a piece is full.
class StagedWriter {
 public:
  explicit StagedWriter(http::ResponseWriter& response) : response_(response) {
    buffer_.reserve(pieceSize_ + kPieceSlack);
  }

  void append(std::string_view text) {
    buffer_.append(text);
    flushIfFull();
  }

  void appendString(std::string_view text) {
    appendJsonString(buffer_, text);
    flushIfFull();
  }

  // A long text as one JSON string, escaped slice by slice straight into the buffer that goes
  // to the response, so the buffer stays near its size whatever the text's length.
  void appendLongString(std::string_view text) {
    buffer_.push_back('"');
    for (std::size_t begin = 0; begin < text.size();) {
      std::size_t end = sliceEnd(text, begin);
      appendJsonStringContent(buffer_, text.substr(begin, end - begin));
      flushIfFull();
      begin = end;
    }
    buffer_.push_back('"');
  }

  // Text that goes out as it is, copied piece by piece, so that a long one adds no piece of its
  // own size.
  void appendCopied(std::string_view text) {
    while (!text.empty()) {
      std::size_t room = pieceSize_ > buffer_.size() ? pieceSize_ - buffer_.size() : 0;
      std::size_t taken = std::min(text.size(), std::max(room, kOutputSlice));
      buffer_.append(text.substr(0, taken));
      text.remove_prefix(taken);
      flushIfFull();
    }
  }

  // The last piece, handed over without room for another: a short document costs no large
  // block.
  void finish() { handOver(); }

 private:
  // A full piece goes to the response as it is; the next is written into the buffer it gives
  // back, while the last may still be on its way.
  void flushIfFull() {
    if (buffer_.size() < pieceSize_) return;
    handOver();
    pieceSize_ = kLaterPiece;
    buffer_.reserve(pieceSize_ + kPieceSlack);
  }

  void handOver() {
    if (!buffer_.empty()) buffer_ = response_.handOver(std::move(buffer_));
  }

  http::ResponseWriter& response_;
  std::string buffer_;
  std::size_t pieceSize_ = kFirstPiece;
};

std::string_view jsonBool(bool value) { return value ? "true" : "false"; }

void appendEntry(StagedWriter& out, const RunEntry& entry) {
  out.append("{\"time\":");
  out.appendString(rfc3339(entry.Time.wall));
  out.append(",\"manual\":");
  out.append(jsonBool(entry.manual()));
  out.append(",\"success\":");
  out.append(jsonBool(entry.success()));
  out.append(",\"duration\":");
  out.append(std::to_string(entry.Duration.count()));
  out.append(",\"output\":");
  if (const std::string* form = entry.Output.documentForm()) {
    out.appendCopied(*form);
  } else {
    out.appendLongString(entry.Output ? std::string_view(*entry.Output) : std::string_view());
  }
  out.append("}");
}

void appendHistory(StagedWriter& out, const History& history) {
  if (!history || history->empty()) {
    out.append("null");
    return;
  }
  out.append("[");
  bool first = true;
  for (const RunEntry& entry : *history) {
    if (!first) out.append(",");
    first = false;
    appendEntry(out, entry);
  }
  out.append("]");
}

}  // namespace

void writeStatusDocument(const TaskStatus& status, http::ResponseWriter& response) {
  response.headers().set("Content-Type", "application/json");
  StagedWriter out(response);
  out.append("{\"name\":");
  out.appendString(status.name);
  out.append(",\"enabled\":");
  out.append(jsonBool(status.enabled));
  out.append(",\"running\":");
  out.append(jsonBool(status.running));
  // Written only while a run waits, so that a document without waiting stays as it was.
  if (status.waiting) out.append(",\"waiting\":true");
  if (!status.nextRun.isZero()) {
    out.append(",\"next_run\":");
    out.appendString(rfc3339(status.nextRun.wall));
  }
  out.append(",\"history\":");
  appendHistory(out, status.history);
  out.append("}\n");
  out.finish();
}

}  // namespace planomat
