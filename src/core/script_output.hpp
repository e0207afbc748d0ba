#pragma once

#include <cstddef>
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
class ScriptOutput {
 public:
  struct Snapshot {
    std::string text;        // the kept bytes from the requested offset on
    std::size_t size = 0;    // all kept bytes so far, the offset for the next read
    bool truncated = false;  // more bytes arrived than are kept
  };

  void append(std::string_view bytes) EXCLUDES(mutex_);

  // A copy of the kept bytes from `from` on, made in one hold of the buffer's lock.
  Snapshot snapshot(std::size_t from = 0) const EXCLUDES(mutex_);

  // The kept bytes, moved out once the writer is done; readers see the buffer empty afterwards.
  Snapshot take() EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::string bytes_ GUARDED_BY(mutex_);
  bool truncated_ GUARDED_BY(mutex_) = false;
};

}  // namespace planomat
