#include "core/entry_output.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/json_string.hpp"
#include "base/utf8.hpp"

namespace planomat {
namespace {

std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (char digit : digits) {
    value <<= 4;
    if (digit >= '0' && digit <= '9') {
      value |= static_cast<std::uint32_t>(digit - '0');
    } else if (digit >= 'a' && digit <= 'f') {
      value |= static_cast<std::uint32_t>(digit - 'a' + 10);
    } else if (digit >= 'A' && digit <= 'F') {
      value |= static_cast<std::uint32_t>(digit - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// The text of a JSON string in the one form the system writes, which escapes only single
// characters of the basic plane; anything else is taken as it stands.
std::string decodedJsonString(std::string_view form) {
  if (form.size() >= 2) form = form.substr(1, form.size() - 2);
  std::string text;
  text.reserve(form.size());
  for (std::size_t i = 0; i < form.size(); ++i) {
    char c = form[i];
    if (c != '\\' || i + 1 == form.size()) {
      text.push_back(c);
      continue;
    }
    char kind = form[++i];
    switch (kind) {
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'u': {
        auto value = i + 4 < form.size() ? hexValue(form.substr(i + 1, 4)) : std::nullopt;
        if (!value) {
          text.push_back(kind);
          break;
        }
        appendUtf8(text, *value);
        i += 4;
        break;
      }
      default:
        text.push_back(kind);  // \" \\ \/
    }
  }
  return text;
}

// Whether the document form gives the text back byte for byte: it replaces each byte outside
// valid UTF-8.
bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = utf8::decode(text.substr(i)).length;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

struct EntryOutput::State {
  std::shared_ptr<const std::string> text;  // null in the document form until asked for
  std::string document;                     // empty until made
  mutable std::once_flag decoding;
  mutable std::string decoded;
};

EntryOutput::EntryOutput(std::shared_ptr<const std::string> text) {
  if (!text) return;
  auto state = std::make_shared<State>();
  state->text = std::move(text);
  state_ = std::move(state);
}

const std::string& EntryOutput::operator*() const {
  static const std::string kEmpty;
  if (!state_) return kEmpty;
  if (state_->text) return *state_->text;
  std::call_once(state_->decoding,
                 [this] { state_->decoded = decodedJsonString(state_->document); });
  return state_->decoded;
}

const std::string* EntryOutput::get() const {
  if (!state_) return nullptr;
  return state_->text ? state_->text.get() : &state_->document;
}

const std::string* EntryOutput::documentForm() const {
  return state_ && !state_->text ? &state_->document : nullptr;
}

EntryOutput EntryOutput::inDocumentForm() const {
  // A text with stray bytes stays as it is and is escaped at each use instead.
  if (!state_ || !state_->text || !isValidUtf8(*state_->text)) return *this;
  auto state = std::make_shared<State>();
  appendJsonString(state->document, *state_->text);
  state->document.shrink_to_fit();
  return EntryOutput(std::move(state));
}

}  // namespace planomat
