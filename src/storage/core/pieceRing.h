#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace bucketdesk {

// A fixed set of buffers handed in order from one thread that fills them to one that
// drains them, so that a file is read ahead of a connection (or written behind one) on
// a worker, in bounded memory. A side that must not block (the request loop's) asks
// without waiting; when it found nothing, the other side's next hand-over says so, so
// that it can be woken. Either side may close the ring; every wait then ends.
class PieceRing {
 public:
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;   // bytes of it in use
    std::int64_t offset = 0;  // where in the file they belong
    void* tag = nullptr;      // what they belong to, for the draining side
  };

  PieceRing(std::size_t pieces, std::size_t pieceSize);
  PieceRing(const PieceRing&) = delete;
  PieceRing& operator=(const PieceRing&) = delete;

  std::size_t pieceSize() const { return size; }

  // The filling side: the next empty piece, waiting for one to be drained when wait;
  // nullptr once closed, or when none is empty and not wait. filled() hands it over and
  // returns true when the draining side found nothing since its last piece.
  Piece* toFill(bool wait);
  bool filled();
  // The filling side has handed over its last piece.
  void finish();
  // The draining side: the next full piece, waiting for one when wait; nullptr once
  // closed, when finished with none left, or when none is full and not wait. drained()
  // gives it back and returns true when the filling side found no room since.
  Piece* toDrain(bool wait);
  bool drained();
  // Waits until every full piece has been drained; false when closed first.
  bool waitDrained();
  // Whether toFill(false) or toDrain(false) would return at once.
  bool canFill();
  bool canDrain();
  // Ends every wait on both sides; pieces not drained are dropped.
  void close();
  // Empties the ring and opens it again; neither side may be using it.
  void reset();

 private:
  std::vector<Piece> ring;
  std::size_t size;
  std::size_t head = 0;  // the next piece to drain
  std::size_t full = 0;  // pieces filled and not yet drained
  bool closed = false;
  bool finished = false;
  bool fillerWaits = false;   // toFill(false) found no room
  bool drainerWaits = false;  // toDrain(false) found nothing
  std::mutex lock;
  std::condition_variable changed;
};

}  // namespace bucketdesk
