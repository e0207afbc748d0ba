/*
 * Keeps header fields as a plain list searched from the front, and supplies the default buffer
 * hand-over and the plain-text labelling for responses.
 */
#include "http/http.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace planomat::http {
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (ascii::equalsIgnoringCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first leaves one value, placed at the end of the list. `value` must not be a view
  // from get() on the same name: the removal would invalidate it.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_,
                [&](const auto& field) { return ascii::equalsIgnoringCase(field.first, name); });
}

std::string ResponseWriter::handOver(std::string piece) {
  write(piece);
  piece.clear();
  return piece;
}

void labelUntypedBody(Headers& headers, std::string_view bodyStart) {
  if (!bodyStart.empty() && !headers.get("Content-Type")) headers.set("Content-Type", kPlainText);
}

}  // namespace planomat::http
