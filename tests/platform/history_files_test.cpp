// The history folder's file operations, held to the same promises on every platform.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "support/result_text.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::platform {
namespace {

class HistoryFiles : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return scratch_.path(name); }

  // Collects the file until a read gives zero bytes. A failure is recorded without ending the
  // test, and what was read so far, or nothing, is returned.
  static std::string readAll(const std::string& file) {
    auto readable = realHistoryFileSystem().openForReading(file);
    // Two levels are checked: the result may hold an error, or succeed with a null pointer for a
    // missing file.
    EXPECT_TRUE(readable && *readable);
    if (!readable || !*readable) return {};
    std::string content;
    // Kept tiny so that even short files take several reads: the ten bytes of "eins\nzwei\n" need
    // at least four, then one more that finds the end.
    char piece[3];
    for (;;) {
      auto got = (*readable)->read(piece);
      EXPECT_TRUE(got);
      if (!got || *got == 0) return content;
      content.append(piece, *got);
    }
  }

  testing::ScratchDirectory scratch_;
};

TEST_F(HistoryFiles, CreatesMissingFoldersAndAcceptsExistingOnes) {
  std::string nested = joinPath(path("a"), "b/c");
  EXPECT_TRUE(realHistoryFileSystem().createDirectories(nested));
  EXPECT_TRUE(std::filesystem::is_directory(testing::fromUtf8(nested)));
  EXPECT_TRUE(realHistoryFileSystem().createDirectories(nested));
  scratch_.writeText("file", "x");
  // A regular file stands where a parent folder is needed, so the path cannot be made.
  auto blocked = realHistoryFileSystem().createDirectories(joinPath(path("file"), "sub"));
  EXPECT_TRUE(testing::errorText(blocked).starts_with("mkdir ")) << testing::errorText(blocked);
  // An existing path is accepted only if it is a folder.
  EXPECT_FALSE(realHistoryFileSystem().createDirectories(path("file")));
}

TEST_F(HistoryFiles, AppendsAtTheEndAndCreatesAMissingFile) {
  // The file is opened anew for each piece: the first pass creates it, and the second would lose
  // "eins" if opening truncated.
  for (const char* piece : {"eins\n", "zwei\n"}) {
    auto file = realHistoryFileSystem().openForAppend(path("verlauf.jsonl"));
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE((*file)->write(piece));
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->close());
  }
  EXPECT_EQ(readAll(path("verlauf.jsonl")), "eins\nzwei\n");
}

TEST_F(HistoryFiles, ReadingAMissingFileGivesNone) {
  auto file = realHistoryFileSystem().openForReading(path("fehlt.jsonl"));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, nullptr);
  // A folder at the path is an error, not the null pointer that stands for a missing file.
  EXPECT_FALSE(realHistoryFileSystem().openForReading(scratch_.path()));
}

TEST_F(HistoryFiles, TemporaryFilesAreNewEachTimeAndRemovable) {
  auto first = createTemporaryFile();
  // Made while the first still exists and is open, so a fixed name would collide.
  auto second = createTemporaryFile();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  ASSERT_TRUE(first->file->write("Ausgabe"));
  // Closed before the removal below, since Windows may refuse to delete an open file.
  ASSERT_TRUE(first->file->close());
  ASSERT_TRUE(second->file->close());
  EXPECT_EQ(readAll(first->path), "Ausgabe");
  EXPECT_TRUE(removeFile(first->path));
  EXPECT_TRUE(removeFile(second->path));
  EXPECT_FALSE(std::filesystem::exists(testing::fromUtf8(first->path)));
  // Removing a file that is already gone is reported as an error, not as success.
  EXPECT_TRUE(testing::errorText(removeFile(first->path)).starts_with("remove "));
}

}  // namespace
}  // namespace planomat::platform
