#pragma once

// A streaming reader of multipart/form-data bodies that keeps only the text fields, within a
// bound on the bytes it holds; file parts stream through and are dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/url_text.hpp"

namespace planomat {

class MultipartReader {
 public:
  MultipartReader(std::string_view boundary, std::size_t limit);

  // Takes the next piece of the body; false once the rest need not be read (the closing
  // delimiter was seen, the body is malformed or the bound was passed).
  bool feed(std::string_view chunk);

  // The text fields, if the body was a complete message within the bound; else null.
  std::optional<FormFields> finish();

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Broken };

  bool step();  // false when more input is needed or reading has ended
  bool skipToDelimiter(bool keepContent);
  bool readDelimiterLine();
  bool readHeaders();
  bool hold(std::size_t bytes);
  bool keep(std::string_view content);
  void endPart();
  bool fail();

  std::string delimiter_;  // CRLF "--" boundary
  std::size_t limit_;
  std::size_t held_ = 0;  // bytes of the text fields kept so far
  State state_ = State::Preamble;
  std::string buffer_;
  std::optional<std::string> partName_;  // the current part's field name; null if skipped
  std::string partValue_;
  FormFields fields_;
};

}  // namespace planomat
