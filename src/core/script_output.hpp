#pragma once

#include <array>
#include <atomic>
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

  // A text made from the kept bytes, such as their repaired form. A plain function, so that
  // readers asking with the same one are known to want the same text.
  using Shape = std::string (*)(std::string_view kept);

  void append(std::string_view bytes) EXCLUDES(mutex_);

  // A copy of the kept bytes from `from` on, as they stood at one moment.
  Snapshot snapshot(std::size_t from = 0) const EXCLUDES(mutex_, sharedMutex_);

  // The kept bytes as they stand, made into `shape`'s text when one is given: made once for
  // each state and shape, however many ask for it. Readers that ask together wait for the one
  // making instead of each making theirs.
  Shared shared(Shape shape = nullptr) const EXCLUDES(mutex_, sharedMutex_);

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
    std::uint64_t version = 0;
  };

  static std::size_t pieceStart(std::size_t piece);
  static std::size_t pieceSize(std::size_t piece);
  static void copyOut(const Pieces& pieces, std::size_t from, std::size_t to, std::string& text);

  State state() const EXCLUDES(mutex_);

  mutable Mutex mutex_;
  Pieces pieces_ GUARDED_BY(mutex_);
  std::size_t size_ GUARDED_BY(mutex_) = 0;
  bool truncated_ GUARDED_BY(mutex_) = false;
  // Counts the changes; written under mutex_, read without it by a reader that only wants to
  // know whether the shared text is still the buffer's.
  std::atomic<std::uint64_t> version_{0};
  // The writer's own: the buffer is full and marked truncated, so later bytes change nothing
  // and the writer need not take the lock for them.
  bool full_ = false;

  // The last shared text, for readers of the same state; taken before mutex_, never after.
  mutable Mutex sharedMutex_ ACQUIRED_BEFORE(mutex_);
  mutable std::shared_ptr<const std::string> sharedText_ GUARDED_BY(sharedMutex_);
  mutable std::uint64_t sharedVersion_ GUARDED_BY(sharedMutex_) = 0;  // the state it was made of
  mutable bool sharedTruncated_ GUARDED_BY(sharedMutex_) = false;
  mutable Shape sharedShape_ GUARDED_BY(sharedMutex_) = nullptr;
};

}  // namespace planomat
