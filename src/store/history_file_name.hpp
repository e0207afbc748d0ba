#pragma once

#include <string>
#include <string_view>

namespace planomat {

// The name of a task's history file, safe as a file name on Windows and POSIX alike, and
// distinct for distinct task names even where letter case is not told apart:
// - a-z, 0-9, "-" and "_" stand as they are;
// - an upper-case letter A-Z becomes "+" and its lower-case form ("Backup" -> "+backup");
// - every other byte (blank, dot, "%", "+", control and non-ASCII bytes) becomes "%" and two
//   upper-case hex digits, so no name ends in a dot or blank or holds a reserved character;
// - a name that would read as a Windows device (CON, PRN, AUX, NUL, COM0-9, LPT0-9) has its
//   first letter escaped too ("con" -> "%63on");
// - then ".jsonl" follows.
// The escaped form can be decoded back, even after letter case is lost, so two names share a
// file only when they are equal. A name whose escaped form would exceed 120 characters keeps
// its first 100 and "~" plus the name's SHA-1 name-based UUID in hex, which keeps the whole
// path within the Windows limits.
std::string historyFileName(std::string_view taskName);

}  // namespace planomat
