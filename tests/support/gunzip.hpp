#pragma once

// Undoes a gzip body in tests, with zlib itself rather than the code under test.

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace planomat::testing {

// The bytes of one whole gzip stream, or nothing when it is damaged, cut short or followed by
// more bytes.
inline std::optional<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string plain;
  int result = Z_OK;
  while (result == Z_OK) {
    char chunk[64 * 1024];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    plain.append(chunk, sizeof chunk - stream.avail_out);
  }
  bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? std::optional<std::string>(std::move(plain)) : std::nullopt;
}

}  // namespace planomat::testing
