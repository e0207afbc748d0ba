/*
 * Gathers a request's form fields from its body and its query into one list. Each body collector
 * checks the content type before it reads anything, and a body that does not fit adds no fields,
 * without an error. URL-encoded body fields come first, then the query's, then the multipart ones,
 * so a lookup that takes the first match depends on this order.
 */
#include "http/form.hpp"

#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "http/url_text.hpp"

namespace planomat {
namespace {

// The most body bytes held for form fields, URL-encoded or multipart.
constexpr std::size_t kBodyLimit = 10 * 1048576;

// Reads the body whole; null when it holds more than the limit (reading stops there).
std::optional<std::string> boundedBody(http::Request& request) {
  std::string body;
  bool tooLarge = false;
  bool read = request.readBody([&](std::string_view chunk) {
    // Compared before appending, so body never exceeds the limit and the subtraction cannot wrap.
    // A body of exactly 10485760 bytes still passes.
    tooLarge = chunk.size() > kBodyLimit - body.size();
    if (!tooLarge) body.append(chunk);
    return !tooLarge;
  });
  // tooLarge is tested as well, so the outcome does not hang on what readBody returns after the
  // callback stopped it.
  if (!read || tooLarge) return std::nullopt;
  return body;
}

std::string contentTypeOf(const http::Request& request) {
  return std::string(request.headers().get("Content-Type").value_or(""));
}

void collectUrlEncodedBody(http::Request& request, FormFields& fields) {
  // Other methods get no URL-encoded body fields; the multipart collector has no such test.
  if (request.method() != "POST") return;
  if (mediaTypeName(contentTypeOf(request)) != "application/x-www-form-urlencoded") return;
  if (std::optional<std::string> body = boundedBody(request)) appendUrlEncoded(*body, fields);
}

// All text fields of a complete multipart body, or none.
void collectMultipartBody(http::Request& request, FormFields& fields) {
  std::optional<MediaType> type = parseMediaType(contentTypeOf(request));
  if (!type || type->type != "multipart/form-data") return;
  std::optional<std::string_view> boundary = type->parameter("boundary");
  if (!boundary || boundary->empty()) return;
  MultipartReader reader(*boundary, kBodyLimit);
  request.readBody([&](std::string_view chunk) { return reader.feed(chunk); });
  // Fields are added only once the reader has finished, so a body that fails midway leaves none
  // behind.
  if (std::optional<FormFields> textFields = reader.finish()) {
    fields.insert(fields.end(), std::make_move_iterator(textFields->begin()),
                  std::make_move_iterator(textFields->end()));
  }
}

}  // namespace

FormFields collectFormFields(http::Request& request) {
  FormFields fields;
  collectUrlEncodedBody(request, fields);
  appendUrlEncoded(splitTarget(request.target()).query, fields);
  collectMultipartBody(request, fields);
  return fields;
}

// Looks at the query alone and leaves the body unread. A missing key and an empty value both give
// "".
std::string queryValue(const http::Request& request, std::string_view key) {
  FormFields fields;
  appendUrlEncoded(splitTarget(request.target()).query, fields);
  return std::string(firstValue(fields, key).value_or(""));
}

}  // namespace planomat
