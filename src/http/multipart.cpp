/*
 * Splits a multipart body that arrives in arbitrary pieces into its text fields. Each piece is
 * added to one buffer, and a state machine eats from its front until it lacks input or has ended:
 * preamble, delimiter line, headers, content, then the next delimiter line. The headers decide
 * whether a part has a field name; content of a part without one is discarded as it passes. Names
 * and values of the kept fields count against one shared limit, and Done and Broken are final.
 */
#include "http/multipart.hpp"

#include "base/ascii.hpp"
#include "http/media_type.hpp"

namespace planomat {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

using ascii::isBlank;

// The first Content-Disposition of a part's header block; null if the block is malformed.
std::optional<std::string> contentDisposition(std::string_view block) {
  std::optional<std::string> disposition;
  bool lastWasDisposition = false;
  while (!block.empty()) {
    std::size_t end = block.find(kLineEnd);
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    if (!line.empty() && isBlank(line.front())) {  // folded continuation of the previous line
      // The pieces are joined by one blank: "form-data;" followed by an indented name="a" reads as
      // form-data; name="a". Continuations of other headers are skipped.
      if (lastWasDisposition) disposition->append(" ").append(ascii::trimBlanks(line));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Once a disposition is found this stays false, so a repeated header neither replaces the
    // first one nor lends it its continuation lines.
    lastWasDisposition =
        !disposition && ascii::equalsIgnoringCase(line.substr(0, colon), "Content-Disposition");
    if (lastWasDisposition) disposition = std::string(ascii::trimBlanks(line.substr(colon + 1)));
  }
  // Null is reserved for a malformed block, since readHeaders then gives up the whole message; a
  // block that merely lacks the header must not cause that.
  return disposition.value_or("");
}

// A named form-data part without a file name is a text field.
std::optional<std::string> textFieldName(std::string_view disposition) {
  std::optional<MediaType> parsed = parseMediaType(disposition);
  // A disposition that does not parse only makes the part a skipped one; reading goes on.
  if (!parsed || parsed->type != "form-data") return std::nullopt;
  auto name = parsed->parameter("name");
  auto filename = parsed->parameter("filename");
  // An empty file name counts as none, so such a part is still read as a text field.
  if (!name || name->empty() || (filename && !filename->empty())) return std::nullopt;
  return std::string(*name);
}

}  // namespace

MultipartReader::MultipartReader(std::string_view boundary, std::size_t limit)
    : delimiter_(std::string(kLineEnd) + "--" + std::string(boundary)),
      limit_(limit),
      buffer_(kLineEnd) {}  // so that a delimiter at the very start is found like any other

bool MultipartReader::feed(std::string_view chunk) {
  if (state_ == State::Done || state_ == State::Broken) return false;
  buffer_.append(chunk);
  // One piece may hold several parts, so steps repeat until one reports that it needs more input
  // or that reading has ended.
  while (step()) {
  }
  return state_ != State::Done && state_ != State::Broken;
}

// Moves the fields out, so it is meant to be called once, after the last feed.
std::optional<FormFields> MultipartReader::finish() {
  if (state_ != State::Done) return std::nullopt;
  return std::move(fields_);
}

bool MultipartReader::step() {
  switch (state_) {
    case State::Preamble:
      return skipToDelimiter(false);
    case State::Content:
      return skipToDelimiter(partName_.has_value());
    case State::AfterDelimiter:
      return readDelimiterLine();
    case State::Headers:
      return readHeaders();
    case State::Done:
    case State::Broken:
      return false;
  }
  return false;
}

// Passes content up to the next delimiter, which counts only when "--", a blank or the line
// end follows it; keeps a tail that may be the start of one.
bool MultipartReader::skipToDelimiter(bool keepContent) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = buffer_.find(delimiter_, from);
    if (at == std::string::npos || at + delimiter_.size() >= buffer_.size()) {
      // The last delimiter_.size() bytes stay, not one fewer, because they may be a whole
      // delimiter whose following byte has not arrived. With a delimiter of 5 bytes and 12 bytes
      // in the buffer, 7 pass and 5 stay.
      std::size_t safe =
          buffer_.size() > delimiter_.size() ? buffer_.size() - delimiter_.size() : 0;
      if (at != std::string::npos) safe = std::min(safe, at);
      if (keepContent && !keep(std::string_view(buffer_).substr(0, safe))) return fail();
      buffer_.erase(0, safe);
      return false;
    }
    char next = buffer_[at + delimiter_.size()];
    if (next == '-' || next == '\r' || isBlank(next)) {
      if (keepContent && !keep(std::string_view(buffer_).substr(0, at))) return fail();
      buffer_.erase(0, at + delimiter_.size());
      // The preamble ends at a delimiter too, but there is no part to store then.
      if (state_ == State::Content) endPart();
      state_ = State::AfterDelimiter;
      return true;
    }
    // The boundary was only the beginning of a longer word, so this is content; the search resumes
    // one byte further on.
    from = at + 1;
  }
}

// After a delimiter: "--" closes the message; otherwise blanks and a line end open a part.
bool MultipartReader::readDelimiterLine() {
  if (buffer_.size() < 2) return false;
  if (buffer_[0] == '-') {
    if (buffer_[1] != '-') return fail();
    state_ = State::Done;
    return false;
  }
  std::size_t end = buffer_.find(kLineEnd);
  std::size_t padding = 0;
  while (padding < buffer_.size() && isBlank(buffer_[padding])) ++padding;
  if (end == std::string::npos) {
    // A line end may be split between two pieces, so a lone "\r" after the blanks is still
    // acceptable and waits for its "\n".
    bool onlyPadding =
        padding == buffer_.size() || (padding + 1 == buffer_.size() && buffer_.back() == '\r');
    if (!onlyPadding || buffer_.size() > limit_) return fail();
    return false;
  }
  // The line end must follow the blanks directly: for two blanks and a line end both numbers are
  // 2, while any other character in between makes them differ.
  if (padding != end) return fail();
  buffer_.erase(0, end + kLineEnd.size());
  state_ = State::Headers;
  return true;
}

bool MultipartReader::readHeaders() {
  // A part without headers has its blank line right at the start, so there is no double line end
  // to look for.
  std::size_t end = buffer_.starts_with(kLineEnd) ? 0 : buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    // An unfinished header block counts together with the fields already held, so endless headers
    // cannot grow the buffer past the limit.
    if (held_ + buffer_.size() > limit_) return fail();
    return false;
  }
  std::optional<std::string> disposition =
      contentDisposition(std::string_view(buffer_).substr(0, end));
  if (!disposition) return fail();
  partName_ = textFieldName(*disposition);
  partValue_.clear();
  // The name is charged here and the value piece by piece in keep.
  if (partName_ && !hold(partName_->size())) return fail();
  buffer_.erase(0, end == 0 ? kLineEnd.size() : end + 2 * kLineEnd.size());
  state_ = State::Content;
  return true;
}

// Keeps held_ at or below limit_. The count is never lowered: with a limit of 10, a field "ab"
// with the value "12345" takes 7 and leaves 3 for all later fields.
bool MultipartReader::hold(std::size_t bytes) {
  if (held_ + bytes > limit_) return false;
  held_ += bytes;
  return true;
}

bool MultipartReader::keep(std::string_view content) {
  if (!hold(content.size())) return false;
  partValue_.append(content);
  return true;
}

void MultipartReader::endPart() {
  if (!partName_) return;
  fields_.emplace_back(std::move(*partName_), std::move(partValue_));
  partName_.reset();
  partValue_.clear();
}

// Returns false so that callers can pass it on and end the loop in feed. Fields collected earlier
// remain but are out of reach, as finish demands Done.
bool MultipartReader::fail() {
  state_ = State::Broken;
  buffer_.clear();
  return false;
}

}  // namespace planomat
