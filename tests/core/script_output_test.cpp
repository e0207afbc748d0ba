#include "core/script_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace planomat {
namespace {

TEST(ScriptOutput, KeepsThePiecesUpToTheLimit) {
  struct {
    std::string name;
    std::vector<std::size_t> pieces;
    std::size_t kept;
    bool truncated;
  } const cases[] = {
      {"nothing", {}, 0, false},
      {"small pieces", {1, 2, 4096, 5000}, 9099, false},
      {"exactly the limit in one piece", {kOutputLimit}, kOutputLimit, false},
      {"exactly the limit in pieces", {kOutputLimit - 1, 1}, kOutputLimit, false},
      {"one byte over", {kOutputLimit + 1}, kOutputLimit, true},
      {"a piece after the limit", {kOutputLimit, 1}, kOutputLimit, true},
      {"a piece across the limit", {kOutputLimit - 3, 10, 5}, kOutputLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptOutput output;
    std::string written;
    char letter = 'a';
    for (std::size_t size : c.pieces) {
      std::string piece(size, letter++);
      output.append(piece);
      written += piece;
    }
    ScriptOutput::Snapshot snapshot = output.snapshot();
    EXPECT_EQ(snapshot.size, c.kept);
    EXPECT_EQ(snapshot.truncated, c.truncated);
    EXPECT_TRUE(snapshot.text == written.substr(0, c.kept));
    ScriptOutput::Snapshot taken = output.take();
    EXPECT_TRUE(taken.text == snapshot.text);
    EXPECT_EQ(taken.truncated, c.truncated);
    // A full buffer holds no room beyond the limit but the library's rounding, never a
    // doubling past it.
    EXPECT_LE(taken.text.capacity(), kOutputLimit + 64);
    EXPECT_EQ(output.snapshot().size, 0u);
  }
}

TEST(ScriptOutput, SnapshotFromAnOffsetGivesTheRest) {
  ScriptOutput output;
  output.append("abc");
  output.append("def");
  EXPECT_EQ(output.snapshot(2).text, "cdef");
  EXPECT_EQ(output.snapshot(6).text, "");
  EXPECT_EQ(output.snapshot(100).text, "") << "an offset past the end gives nothing";
  EXPECT_EQ(output.snapshot(100).size, 6u);
}

TEST(ScriptOutput, ReadersSeeAPrefixOfWhatIsWritten) {
  ScriptOutput output;
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += std::to_string(i) + ",";
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) output.append(std::to_string(i) + ",");
  });
  for (int read = 0; read < 200; ++read) {
    std::string seen = output.snapshot().text;
    ASSERT_EQ(expected.compare(0, seen.size(), seen), 0);
  }
}

// Readers of the same moment share one text; a reader's text never changes as the run goes on.
TEST(ScriptOutput, ReadersOfTheSameStateShareOneText) {
  ScriptOutput output;
  output.append(std::string(5000, 'a'));
  ScriptOutput::Shared first = output.shared();
  ScriptOutput::Shared second = output.shared();
  EXPECT_EQ(first.text, second.text) << "the same state is copied once";
  EXPECT_EQ(*first.text, std::string(5000, 'a'));
  output.append(std::string(kOutputLimit, 'b'));
  ScriptOutput::Shared full = output.shared();
  EXPECT_EQ(*first.text, std::string(5000, 'a')) << "a text once given stays as it was";
  EXPECT_EQ(full.text->size(), kOutputLimit);
  EXPECT_TRUE(full.truncated);
  EXPECT_EQ(*full.text, output.snapshot().text);
  output.append("more, dropped");
  EXPECT_EQ(output.shared().text, full.text) << "a full buffer no longer changes";
  ScriptOutput::Snapshot taken = output.take();
  EXPECT_EQ(taken.text, *full.text);
  EXPECT_TRUE(output.shared().text->empty());
}

// Pieces meet at their borders without a byte lost or doubled, however the writes fall.
TEST(ScriptOutput, TextsAcrossPieceBordersAreWhole) {
  std::string expected;
  for (std::size_t i = 0; expected.size() < kOutputLimit; ++i) expected += std::to_string(i) + ",";
  expected.resize(kOutputLimit);
  for (std::size_t piece : {1u, 7u, 4095u, 4096u, 4097u, 65536u}) {
    SCOPED_TRACE(piece);
    ScriptOutput output;
    for (std::size_t at = 0; at < expected.size(); at += piece) {
      output.append(std::string_view(expected).substr(at, piece));
    }
    EXPECT_TRUE(*output.shared().text == expected);
    EXPECT_TRUE(output.snapshot(8191).text == expected.substr(8191));
    EXPECT_FALSE(output.snapshot().truncated);
  }
}

}  // namespace
}  // namespace planomat
