#include "core/script_output.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace planomat {

std::size_t ScriptOutput::pieceStart(std::size_t piece) {
  return piece == 0 ? 0 : kFirstPiece << (piece - 1);
}

std::size_t ScriptOutput::pieceSize(std::size_t piece) {
  return piece == 0 ? kFirstPiece : pieceStart(piece);
}

void ScriptOutput::append(std::string_view bytes) {
  MutexLock lock(mutex_);
  std::size_t room = kOutputLimit - size_;
  if (bytes.size() > room) truncated_ = true;
  bytes = bytes.substr(0, room);
  while (!bytes.empty()) {
    // The piece that holds the next byte: the last one whose start is not past it.
    std::size_t piece = 0;
    while (piece + 1 < kPieces && pieceStart(piece + 1) <= size_) ++piece;
    if (!pieces_[piece]) pieces_[piece] = std::shared_ptr<char[]>(new char[pieceSize(piece)]);
    std::size_t offset = size_ - pieceStart(piece);
    std::size_t count = std::min(bytes.size(), pieceSize(piece) - offset);
    // Bytes past size_ are read by no one, so writing them races with no reader.
    std::memcpy(pieces_[piece].get() + offset, bytes.data(), count);
    size_ += count;
    bytes.remove_prefix(count);
  }
}

ScriptOutput::State ScriptOutput::state() const {
  MutexLock lock(mutex_);
  return State{pieces_, size_, truncated_, generation_};
}

void ScriptOutput::copyOut(const Pieces& pieces, std::size_t from, std::size_t to,
                           std::string& text) {
  text.reserve(text.size() + (to - from));
  for (std::size_t piece = 0; piece < kPieces && from < to; ++piece) {
    std::size_t start = pieceStart(piece);
    std::size_t end = start + pieceSize(piece);
    if (from >= end) continue;
    std::size_t last = std::min(end, to);
    text.append(pieces[piece].get() + (from - start), last - from);
    from = last;
  }
}

ScriptOutput::Snapshot ScriptOutput::snapshot(std::size_t from) const {
  State state = this->state();
  Snapshot snapshot{{}, state.size, state.truncated};
  if (from < state.size) copyOut(state.pieces, from, state.size, snapshot.text);
  return snapshot;
}

ScriptOutput::Shared ScriptOutput::shared() const {
  // Made under the shared text's own lock, which the writer never takes: readers that ask
  // together wait for the one copy instead of each making theirs.
  MutexLock lock(sharedMutex_);
  State state = this->state();
  if (!sharedText_ || sharedGeneration_ != state.generation || sharedText_->size() != state.size) {
    auto text = std::make_shared<std::string>();
    copyOut(state.pieces, 0, state.size, *text);
    sharedText_ = std::move(text);
    sharedGeneration_ = state.generation;
  }
  return Shared{sharedText_, state.truncated};
}

ScriptOutput::Snapshot ScriptOutput::take() {
  Pieces pieces;
  Snapshot taken;
  {
    MutexLock lock(mutex_);
    pieces = std::exchange(pieces_, {});
    taken.size = std::exchange(size_, 0);
    taken.truncated = std::exchange(truncated_, false);
    ++generation_;
  }
  {
    MutexLock lock(sharedMutex_);
    sharedText_.reset();
  }
  copyOut(pieces, 0, taken.size, taken.text);
  return taken;
}

}  // namespace planomat
