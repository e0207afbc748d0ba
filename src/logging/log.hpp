#pragma once

#include <string>
#include <string_view>

namespace planomat {

// Writes one whole log line to standard error: local date and time, a blank, the message and a
// line feed unless the message ends with one. Lines from different threads never interleave.
void logLine(std::string_view message);

// Logs the message and ends the process at once with exit status 1: no save, no clean-up.
[[noreturn]] void logFatal(std::string_view message);

// The log line as logLine writes it, for a given timestamp prefix.
std::string formatLogLine(std::string_view timestamp, std::string_view message);

// %q: the text in double quotes, with backslash escapes for quotation marks, backslashes and
// non-printable characters; printable non-ASCII characters stay as they are.
std::string quoteText(std::string_view text);

}  // namespace planomat
