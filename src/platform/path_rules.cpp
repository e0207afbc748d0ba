// Lexical path joining and cleaning; the file system is never consulted.

#include "platform/path_rules.hpp"

#include <vector>

namespace planomat::platform {
namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool startsWithDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The elements of `path` after "." and ".." are applied; a ".." that would climb above a root
// disappears, one at the start of a relative path stays.
std::vector<std::string_view> cleanElements(std::string_view path, char separator, bool rooted) {
  // The elements are views into `path`, whose text must outlive them. For "a/../../b", "a" is
  // pushed and popped again; the second ".." then finds an empty list, so a relative path gives
  // "..", "b" and a rooted one just "b".
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    auto end = path.find(separator);
    std::string_view element = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
    // Dropping empty elements collapses repeated separators and ignores one at the end.
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (!elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
    }
  }
  return elements;
}

std::string joinElements(const std::vector<std::string_view>& elements, char separator) {
  std::string joined;
  for (auto element : elements) {
    if (!joined.empty()) joined += separator;
    joined += element;
  }
  return joined;
}

std::string cleanPosixPath(std::string_view path) {
  bool rooted = isPosixAbsolute(path);
  std::string joined = joinElements(cleanElements(path, '/', rooted), '/');
  if (rooted) return "/" + joined;
  // A relative path that cancels out, such as "a/..", becomes "." because an empty result would
  // name nothing.
  return joined.empty() ? "." : joined;
}

// "\\server\share" of a network or device path: kept verbatim, never climbed above.
std::size_t networkPrefixLength(std::string_view path) {
  std::size_t position = 2;
  for (int element = 0; element < 2 && position < path.size(); ++element) {
    auto end = path.find('\\', position);
    // The first round steps past the separator after the server, the second stops before the one
    // after the share. For "\\server\share\x" the position goes from 2 to 9 and then to 14, the
    // length of "\\server\share".
    position = end == std::string_view::npos ? path.size() : end + (element == 0 ? 1 : 0);
  }
  return position;
}

std::string cleanWindowsPath(std::string path) {
  // Must come first: the steps below look for backslashes only.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path;
  if (rest.starts_with("\\\\")) {
    std::string prefix(rest.substr(0, networkPrefixLength(rest)));
    // "\\server\" without a share would keep its last backslash and get a second one when elements
    // are appended. A bare "\\" is left whole.
    if (prefix.size() > 2 && prefix.ends_with('\\')) prefix.pop_back();
    // Cleaned as rooted, so ".." stops at the share: "\\server\share\..\x" gives
    // "\\server\share\x".
    std::string joined = joinElements(cleanElements(rest.substr(prefix.size()), '\\', true), '\\');
    return joined.empty() ? prefix : prefix + "\\" + joined;
  }
  std::string_view volume;
  if (startsWithDrive(rest)) {
    volume = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  // A drive alone does not make a path rooted: "C:\..\a" becomes "C:\a", but "C:..\a" keeps its
  // ".." since it is relative to the current directory of the drive.
  bool rooted = rest.starts_with('\\');
  std::string joined = joinElements(cleanElements(rest, '\\', rooted), '\\');
  // Appended piece by piece: g++ 12 at -O3 misreads "volume + ..." as a read of uninitialised
  // memory.
  std::string cleaned(volume);
  if (rooted) {
    cleaned += '\\';
  } else if (joined.empty()) {
    // "C:a\.." becomes "C:.", still relative to the drive.
    cleaned += '.';
  }
  cleaned += joined;
  return cleaned;
}

}  // namespace

bool isPosixAbsolute(std::string_view path) { return path.starts_with('/'); }

// An absolute `path` does not replace the directory but is placed below it: "/a" and "/b" give
// "/a/b". Two empty arguments give an empty text, not ".".
std::string joinPosixPath(std::string_view directory, std::string_view path) {
  if (directory.empty()) return path.empty() ? std::string() : cleanPosixPath(path);
  if (path.empty()) return cleanPosixPath(directory);
  return cleanPosixPath(std::string(directory) + "/" + std::string(path));
}

std::size_t posixFileNameStart(std::string_view path) {
  auto slash = path.rfind('/');
  // A path ending in "/" gives its own length, meaning an empty file name.
  return slash == std::string_view::npos ? 0 : slash + 1;
}

std::size_t windowsFileNameStart(std::string_view path) {
  auto separator = path.find_last_of("\\/");
  if (separator != std::string_view::npos) return separator + 1;
  // In "C:x" the name follows the colon directly, so it starts at 2.
  return startsWithDrive(path) ? 2 : 0;
}

// "C:a" and "\a" are both not absolute, as the one depends on the current directory of the drive
// and the other on the current drive.
bool isWindowsAbsolute(std::string_view path) {
  if (startsWithDrive(path)) return path.size() >= 3 && isWindowsSeparator(path[2]);
  return path.size() >= 2 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]);
}

std::string joinWindowsPath(std::string_view directory, std::string_view path) {
  if (directory.empty()) return path.empty() ? std::string() : cleanWindowsPath(std::string(path));
  if (path.empty()) return cleanWindowsPath(std::string(directory));
  // A bare drive ("D:") names that drive's current directory, so no separator goes between.
  bool bareDrive = directory.size() == 2 && startsWithDrive(directory);
  // "D:" and "a" thus give "D:a"; with a separator it would be "D:\a", a path from the root of the
  // drive.
  std::string separator = bareDrive ? "" : "\\";
  return cleanWindowsPath(std::string(directory) + separator + std::string(path));
}

}  // namespace planomat::platform
