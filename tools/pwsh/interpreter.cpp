#include "interpreter.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/standard_streams.hpp"

namespace standin {
namespace {

using planomat::platform::writeStandardError;
using planomat::platform::writeStandardOutput;

// `text` count times, in pieces of about 64 KiB so that huge outputs need no huge buffer.
bool writeRepeated(const std::string& text, std::uint64_t count) {
  // An empty text would lead to a division by zero in the next line.
  if (text.empty() || count == 0) return true;
  // Ten bytes give 6553 copies a piece, so a count of 10'000 is written as one piece and a tail of
  // 3447 copies. For a text above 64 KiB the division gives 0, hence the minimum of 1.
  std::uint64_t perPiece = std::max<std::uint64_t>(1, 65536 / text.size());
  std::string piece;
  for (std::uint64_t i = 0; i < std::min(perPiece, count); ++i) piece += text;
  std::uint64_t pieces = count / perPiece;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    if (!writeStandardOutput(piece)) return false;
  }
  std::string tail;
  for (std::uint64_t i = 0; i < count % perPiece; ++i) tail += text;
  return writeStandardOutput(tail);
}

// A cursor over one statement; every parse step consumes only on success.
class Cursor {
 public:
  // Keeps only a view, so the statement's text must outlive the cursor.
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool atEnd() {
    skipBlanks();
    return rest_.empty();
  }

  // Compares a prefix, with case and without asking for a word end, so exit3 reads as exit with
  // code 3. Blanks are dropped even without a match, which changes nothing for the other steps, as
  // they skip blanks too.
  bool consume(std::string_view word) {
    skipBlanks();
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }

  // 'text' with '' for a quote, or "text" without variables or escapes.
  std::optional<std::string> quoted() {
    skipBlanks();
    if (rest_.empty() || (rest_[0] != '\'' && rest_[0] != '"')) return std::nullopt;
    char quote = rest_[0];
    std::string text;
    for (std::size_t i = 1; i < rest_.size(); ++i) {
      if (rest_[i] != quote) {
        // PowerShell would expand a variable or an escape here. Refusing the text makes the
        // statement fail visibly instead of printing something else.
        if (quote == '"' && (rest_[i] == '$' || rest_[i] == '`')) return std::nullopt;
        text += rest_[i];
      } else if (i + 1 < rest_.size() && rest_[i + 1] == quote) {
        // A doubled quote stands for one: 'it''s' gives it's.
        text += quote;
        ++i;
      } else {
        rest_.remove_prefix(i + 1);
        return text;
      }
    }
    // The closing quote is missing; rest_ was not touched, so another step can still read the same
    // text.
    return std::nullopt;
  }

  std::optional<std::uint64_t> number() {
    skipBlanks();
    std::uint64_t value = 0;
    // For an unsigned value from_chars accepts no sign and reports an error beyond 64 bits. From
    // 10x it takes 10 and leaves the x, which the caller's atEnd() then refuses.
    auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (error != std::errc{} || end == rest_.data()) return std::nullopt;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return value;
  }

  // A quoted text or a bare word up to the next blank or comma.
  std::optional<std::string> word() {
    if (auto text = quoted()) return text;
    skipBlanks();
    // Without a blank or comma this is npos, and substr takes all that is left.
    auto end = rest_.find_first_of(" \t,");
    std::string text(rest_.substr(0, end));
    if (text.empty()) return std::nullopt;
    rest_.remove_prefix(text.size());
    return text;
  }

 private:
  void skipBlanks() {
    while (!rest_.empty() && (rest_[0] == ' ' || rest_[0] == '\t')) rest_.remove_prefix(1);
  }

  std::string_view rest_;
};

// What a statement asks of the script: go on, or end with an exit code.
using Outcome = std::optional<int>;
// Cannot collide with a script's own exit code, because exitScript keeps those within 0 to 255.
constexpr int kUnsupported = -1;

// The working directory as PowerShell's location; the stand-in never changes it.
std::string currentLocation() {
  auto text = std::filesystem::current_path().u8string();
  return std::string(text.begin(), text.end());
}

// Write-Output of an automatic variable: $args (one argument a line), $args.Count, $PWD.Path
// or $PSHOME; false for any other statement.
bool writeAutomaticVariable(Cursor& cursor, const Invocation& invocation) {
  std::string text;
  if (cursor.consume("$args.Count")) {
    text = std::to_string(invocation.arguments.size()) + "\n";
  } else if (cursor.consume("$args")) {
    for (const auto& argument : invocation.arguments) text += argument + "\n";
  } else if (cursor.consume("$PWD.Path")) {
    text = currentLocation() + "\n";
  } else if (cursor.consume("$PSHOME")) {
    text = invocation.home + "\n";
  } else {
    return false;
  }
  if (!cursor.atEnd()) return false;
  writeStandardOutput(text);
  return true;
}

Outcome writeOutput(Cursor& cursor, const Invocation& invocation) {
  if (writeAutomaticVariable(cursor, invocation)) return std::nullopt;
  // Write-Output $env:NAME writes the variable's value, and nothing when it is not set.
  if (cursor.consume("$env:")) {
    auto name = cursor.word();
    if (!name || !cursor.atEnd()) return kUnsupported;
    if (auto value = planomat::platform::environmentValue(*name))
      writeStandardOutput(*value + "\n");
    return std::nullopt;
  }
  auto text = cursor.quoted();
  if (!text || !cursor.atEnd()) return kUnsupported;
  writeStandardOutput(*text + "\n");
  return std::nullopt;
}

// [Console]::Out.Write('text') or [Console]::Out.Write('text' * count)
Outcome consoleWrite(Cursor& cursor) {
  auto text = cursor.quoted();
  if (!text) return kUnsupported;
  std::uint64_t count = 1;
  if (cursor.consume("*")) {
    auto repeat = cursor.number();
    if (!repeat) return kUnsupported;
    count = *repeat;
  }
  // The opening parenthesis was consumed in runStatement together with the method name, so only
  // the closing one is left.
  if (!cursor.consume(")") || !cursor.atEnd()) return kUnsupported;
  writeRepeated(*text, count);
  return std::nullopt;
}

Outcome consoleErrorWriteLine(Cursor& cursor) {
  auto text = cursor.quoted();
  if (!text || !cursor.consume(")") || !cursor.atEnd()) return kUnsupported;
  writeStandardError(*text + "\n");
  return std::nullopt;
}

Outcome startSleep(Cursor& cursor) {
  bool seconds = cursor.consume("-Seconds");
  if (!seconds && !cursor.consume("-Milliseconds")) return kUnsupported;
  auto amount = cursor.number();
  if (!amount || !cursor.atEnd()) return kUnsupported;
  // Both branches convert to milliseconds, their common type: -Seconds 2 sleeps 2000 ms.
  std::this_thread::sleep_for(seconds ? std::chrono::seconds(*amount)
                                      : std::chrono::milliseconds(*amount));
  return std::nullopt;
}

Outcome exitScript(Cursor& cursor) {
  if (cursor.atEnd()) return 0;
  auto code = cursor.number();
  if (!code || !cursor.atEnd()) return kUnsupported;
  // Keeps the low eight bits, so 256 becomes 0 and 259 becomes 3.
  return static_cast<int>(*code & 0xff);
}

// Start-Process -NoNewWindow -FilePath <program> [-ArgumentList <a>[,<b>...]]: the program
// inherits our output streams and keeps running after the script ends.
Outcome startProcess(Cursor& cursor) {
  std::optional<std::string> program;
  std::vector<std::string> arguments;
  bool noNewWindow = false;
  // The options may come in any order. A repeated -FilePath replaces the program, while a repeated
  // -ArgumentList adds to the arguments.
  while (!cursor.atEnd()) {
    if (cursor.consume("-NoNewWindow")) {
      noNewWindow = true;
    } else if (cursor.consume("-FilePath")) {
      program = cursor.word();
      if (!program) return kUnsupported;
    } else if (cursor.consume("-ArgumentList")) {
      do {
        auto argument = cursor.word();
        if (!argument) return kUnsupported;
        arguments.push_back(*argument);
      } while (cursor.consume(","));
    } else {
      return kUnsupported;
    }
  }
  // Only the form that shares the output streams exists here, so a statement without -NoNewWindow
  // is refused.
  if (!program || !noNewWindow) return kUnsupported;
  if (!planomat::platform::startSharingStreams(*program, arguments)) {
    writeStandardError("Start-Process: cannot run " + *program + "\n");
    // The message is already written, so this is a plain exit code; kUnsupported would add a
    // second message.
    return 1;
  }
  return std::nullopt;
}

// Set-Content -Path <path> -Value <text>: the file holds the text and a line end afterwards.
Outcome setContent(Cursor& cursor) {
  std::optional<std::string> path;
  std::optional<std::string> value;
  while (!cursor.atEnd()) {
    if (cursor.consume("-Path")) {
      path = cursor.word();
      if (!path) return kUnsupported;
    } else if (cursor.consume("-Value")) {
      value = cursor.quoted();
      if (!value) return kUnsupported;
    } else {
      return kUnsupported;
    }
  }
  if (!path || !value) return kUnsupported;
  auto file = planomat::platform::realFileSystem().createTruncated(*path);
  // Stops at the first step that fails. The result of close() counts as well, since a write error
  // may show only there.
  bool written = file && (*file)->write(*value + "\n") && (*file)->close();
  if (!written) {
    writeStandardError("Set-Content: cannot write " + *path + "\n");
    return 1;
  }
  return std::nullopt;
}

Outcome runStatement(std::string_view statement, const Invocation& invocation) {
  Cursor cursor(statement);
  if (cursor.atEnd() || cursor.consume("#")) return std::nullopt;
  if (cursor.consume("Write-Output")) return writeOutput(cursor, invocation);
  if (cursor.consume("[Console]::Out.Write(")) return consoleWrite(cursor);
  if (cursor.consume("[Console]::Out.Flush()")) {
    return cursor.atEnd() ? std::nullopt : Outcome(kUnsupported);
  }
  if (cursor.consume("[Console]::Error.WriteLine(")) return consoleErrorWriteLine(cursor);
  if (cursor.consume("Start-Sleep")) return startSleep(cursor);
  if (cursor.consume("Start-Process")) return startProcess(cursor);
  if (cursor.consume("Set-Content")) return setContent(cursor);
  if (cursor.consume("exit")) return exitScript(cursor);
  return kUnsupported;
}

// A byte order mark left in place would stand before the first statement and make it unsupported.
std::string_view withoutByteOrderMark(std::string_view source) {
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  return source;
}

}  // namespace

int runScript(std::string_view source, std::string_view scriptPath, const Invocation& invocation) {
  source = withoutByteOrderMark(source);
  int lineNumber = 0;
  while (!source.empty()) {
    auto end = source.find('\n');
    std::string_view line = source.substr(0, end);
    source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
    ++lineNumber;
    if (line.ends_with('\r')) line.remove_suffix(1);
    Outcome outcome = runStatement(line, invocation);
    if (outcome == kUnsupported) {
      writeStandardError(std::string(scriptPath) + ":" + std::to_string(lineNumber) +
                         ": unsupported statement: " + std::string(line) + "\n");
      return 1;
    }
    if (outcome) return *outcome;
  }
  return 0;
}

}  // namespace standin
