/*
 * Splits a path at its slashes, keeps the surviving segments on a stack and joins them again.
 */
#include "http/clean_path.hpp"

#include <vector>

namespace planomat {

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();  // nothing lies above the root
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (std::string_view segment : segments) cleaned.append("/").append(segment);
  // Only the last character of the input counts: "/a/b/" keeps its slash, "/a/b/.." becomes "/a",
  // and "/a/.." becomes "/".
  if (cleaned.empty() || (path.ends_with('/'))) cleaned.push_back('/');
  return cleaned;
}

}  // namespace planomat
