/*
 * Lends fixed buffers round a circle: toFill() lends a slot and filled() counts it in, toDrain()
 * lends the oldest full one and drained() frees it. The counters and flags change under one mutex,
 * but a lent piece's bytes are used outside it, so a slot changes sides only at the second call of
 * each pair. Both sides wait on one condition variable, so a hand-over notifies all waiters.
 */
#include "pieceRing.h"

#include <utility>

namespace bucketdesk {

PieceRing::PieceRing(std::size_t pieces, std::size_t pieceSize) : ring(pieces), size(pieceSize) {
  for (Piece& piece : ring) piece.bytes = std::make_unique_for_overwrite<char[]>(size);
}

PieceRing::Piece* PieceRing::toFill(bool wait) {
  std::unique_lock<std::mutex> held(lock);
  if (wait) changed.wait(held, [&] { return closed || full < ring.size(); });
  if (closed) return nullptr;
  if (full == ring.size()) {
    // Set under the same lock as the failed test, so the next drained() sees it and returns true
    // once.
    fillerWaits = true;
    return nullptr;
  }
  // With 4 pieces, head 3 and full 2, this is slot 1.
  return &ring[(head + full) % ring.size()];
}

bool PieceRing::filled() {
  bool wake;
  {
    std::lock_guard<std::mutex> held(lock);
    ++full;
    wake = std::exchange(drainerWaits, false);
  }
  changed.notify_all();
  return wake;
}

void PieceRing::finish() {
  {
    std::lock_guard<std::mutex> held(lock);
    finished = true;
  }
  changed.notify_all();
}

PieceRing::Piece* PieceRing::toDrain(bool wait) {
  std::unique_lock<std::mutex> held(lock);
  if (wait) changed.wait(held, [&] { return closed || full > 0 || finished; });
  if (closed || full == 0) {
    // After finish() no piece is expected, so no wake-up is requested.
    if (!closed && !finished) drainerWaits = true;
    return nullptr;
  }
  return &ring[head];
}

bool PieceRing::drained() {
  bool wake;
  {
    std::lock_guard<std::mutex> held(lock);
    head = (head + 1) % ring.size();
    --full;
    wake = std::exchange(fillerWaits, false);
  }
  changed.notify_all();
  return wake;
}

bool PieceRing::waitDrained() {
  std::unique_lock<std::mutex> held(lock);
  changed.wait(held, [&] { return closed || full == 0; });
  return !closed;
}

bool PieceRing::canFill() {
  std::lock_guard<std::mutex> held(lock);
  return closed || full < ring.size();
}

bool PieceRing::canDrain() {
  std::lock_guard<std::mutex> held(lock);
  return closed || finished || full > 0;
}

void PieceRing::close() {
  {
    std::lock_guard<std::mutex> held(lock);
    closed = true;
  }
  changed.notify_all();
}

void PieceRing::reset() {
  std::lock_guard<std::mutex> held(lock);
  head = full = 0;
  closed = finished = fillerWaits = drainerWaits = false;
}

}  // namespace bucketdesk
