#include "logging/log.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/hex.hpp"
#include "base/mutex.hpp"
#include "base/utf8.hpp"
#include "logging/time_text.hpp"
#include "platform/standard_streams.hpp"
#include "platform/system_service.hpp"

namespace planomat {
namespace {

Mutex& logMutex() {
  static Mutex mutex;
  return mutex;
}

void writeWhole(std::string_view line) {
  MutexLock lock(logMutex());
  // Straight to the system's standard error, which a Windows service points at its log file.
  platform::writeStandardError(line);
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  appendHexDigits(out, value, digits);
}

// Non-ASCII characters shown escaped: controls, separators and spaces other than the blank,
// invisible format characters, private use and noncharacters.
bool isPrintableNonAscii(std::uint32_t c) {
  static constexpr std::pair<std::uint32_t, std::uint32_t> kHidden[] = {
      {0x0080, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},    {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},    {0x08e2, 0x08e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xd800, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  if ((c & 0xfffe) == 0xfffe) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& [first, last] : kHidden) {
    if (c >= first && c <= last) return false;
  }
  return true;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) {
    appendHex(out, "\\x", c, 2);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string formatLogLine(std::string_view timestamp, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + message.size() + 2);
  line.append(timestamp).append(" ").append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  writeWhole(formatLogLine(logTimestamp(std::chrono::system_clock::now()), message));
}

void logFatal(std::string_view message) {
  logLine(message);
  platform::endProcess(1);
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
      appendEscapedAscii(out, lead);
      text.remove_prefix(1);
      continue;
    }
    auto [codePoint, length] = utf8::decode(text);
    if (length == 0) {
      appendHex(out, "\\x", lead, 2);
      text.remove_prefix(1);
      continue;
    }
    if (isPrintableNonAscii(codePoint)) {
      out.append(text.substr(0, length));
    } else if (codePoint < 0x10000) {
      appendHex(out, "\\u", codePoint, 4);
    } else {
      appendHex(out, "\\U", codePoint, 8);
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace planomat
