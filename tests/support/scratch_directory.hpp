#pragma once

// A fresh directory under the system's temporary directory, removed with everything in it when
// the owner goes. Portable: names are UTF-8 on every platform.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace planomat::testing {

// UTF-8 text of a path and back, where std::filesystem would use the Windows code page.
inline std::string utf8(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path fromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::string_view prefix = "planomat-test") {
    namespace fs = std::filesystem;
    std::random_device random;
    auto salt = std::chrono::steady_clock::now().time_since_epoch().count();
    // create_directory reports false for a name already taken, so a clash picks another one.
    do {
      root_ =
          fs::temp_directory_path() / fromUtf8(std::string(prefix) + "-" + std::to_string(salt) +
                                               "-" + std::to_string(random()));
    } while (!fs::create_directory(root_));
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  ~ScratchDirectory() {
    std::error_code ignored;
    // A test may have taken the owner's rights on the directory away; nothing is removed
    // without them.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& directory() const { return root_; }

  // The UTF-8 path of `name` inside the directory (an absolute name stays as it is), or of the
  // directory itself.
  std::string path(std::string_view name = {}) const {
    return utf8(name.empty() ? root_ : root_ / fromUtf8(name));
  }

  // Writes `content` byte for byte to `name`, creating the directories on its way.
  void writeText(std::string_view name, std::string_view content) const {
    std::filesystem::path file = fromUtf8(path(name));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // The whole content of `name`, empty when it cannot be read.
  std::string readText(std::string_view name) const { return readFile(fromUtf8(path(name))); }

  static std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

}  // namespace planomat::testing
