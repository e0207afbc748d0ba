#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace planomat {

// The most output a run keeps; later bytes are read and dropped.
inline constexpr std::size_t kOutputLimit = 1048576;

// The merged output of one run as it arrives. It grows with what arrives, never ahead of it,
// up to kOutputLimit bytes, and then only notes that more came. One writer; any number of
// readers may copy what has arrived so far.
//
// The bytes live in pieces that are filled in order and never change once written, so that a
// reader takes only the piece pointers and the size under the lock and copies the bytes after
// letting go: however many read, the writer never waits for a copy.
class ScriptOutput {
 public:
  struct Snapshot {
    std::string text;        // the kept bytes from the requested offset on
    std::size_t size = 0;    // all kept bytes so far, the offset for the next read
    bool truncated = false;  // more bytes arrived than are kept
  };

  // All kept bytes so far as one text that readers of the same state share.
  struct Shared {
    std::shared_ptr<const std::string> text;
    bool truncated = false;
  };

  void append(std::string_view bytes) EXCLUDES(mutex_);

  // A copy of the kept bytes from `from` on, as they stood at one moment.
  Snapshot snapshot(std::size_t from = 0) const EXCLUDES(mutex_, sharedMutex_);

  // The kept bytes as they stand: made once for each state, however many ask for it.
  Shared shared() const EXCLUDES(mutex_, sharedMutex_);

  // The kept bytes, moved out once the writer is done; readers see the buffer empty afterwards.
  Snapshot take() EXCLUDES(mutex_, sharedMutex_);

 private:
  // The first piece holds 4 KiB, the second as much, and each further one doubles what came
  // before, so that short outputs stay small and a full buffer holds no slack.
  static constexpr std::size_t kFirstPiece = 4096;
  static constexpr std::size_t kPieces = 9;  // 4 KiB * 2^8 = kOutputLimit

  using Pieces = std::array<std::shared_ptr<char[]>, kPieces>;

  struct State {
    Pieces pieces;
    std::size_t size = 0;
    bool truncated = false;
    std::uint64_t generation = 0;
  };

  static std::size_t pieceStart(std::size_t piece);
  static std::size_t pieceSize(std::size_t piece);
  static void copyOut(const Pieces& pieces, std::size_t from, std::size_t to, std::string& text);

  State state() const EXCLUDES(mutex_);

  mutable Mutex mutex_;
  Pieces pieces_ GUARDED_BY(mutex_);
  std::size_t size_ GUARDED_BY(mutex_) = 0;
  bool truncated_ GUARDED_BY(mutex_) = false;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // counts take(), which empties the buffer

  // The last shared text, for readers of the same state; taken before mutex_, never after.
  mutable Mutex sharedMutex_ ACQUIRED_BEFORE(mutex_);
  mutable std::shared_ptr<const std::string> sharedText_ GUARDED_BY(sharedMutex_);
  mutable std::uint64_t sharedGeneration_ GUARDED_BY(sharedMutex_) = 0;
};

}  // namespace planomat
