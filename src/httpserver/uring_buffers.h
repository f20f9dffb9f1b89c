// The receive buffers a worker's ring fills: a provided buffer ring of fixed-size
// buffers, and the chains in which the buffers a descriptor has received wait to be read.
//
// The kernel takes buffers from the ring in the order they were put in, so every buffer
// in it is used in turn. Only as many as the load needs are put in: the rest wait on a
// stack, and the ones given back last go in first. A light load then keeps reusing a
// few warm pages instead of touching all of them (and faulting each one in again after
// the pages have been given back to the system).
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace httpserver {

class BufferRing {
 public:
  /// Buffers in the ring, and the bytes of each.
  static constexpr unsigned kCount = 256;
  static constexpr unsigned kBytes = 4096;
  /// The group id receives name to take their buffers from this ring.
  static constexpr uint16_t kGroup = 0;
  /// No buffer: the end of a chain.
  static constexpr uint16_t kNone = 0xffff;

  BufferRing() = default;
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;
  ~BufferRing();

  /// Maps the buffers and registers them with `ring`, all of them free.
  std::error_code Open(io_uring& ring);

  /// Buffers put in the ring at the least, and at first.
  static constexpr unsigned kMinInRing = 8;

  /// A completion took buffer `id` from the ring.
  void Taken() {
    --free_;
    --inRing_;
    ++takenThisTurn_;
  }
  /// Buffer `id` is free again: it goes back to the ring, or onto the stack when the
  /// ring holds as many as the load needs.
  void GiveBack(uint16_t id);
  /// Free buffers, in the ring or waiting to go in.
  unsigned Free() const { return free_; }
  /// Buffers in the ring now.
  unsigned InRing() const { return inRing_; }
  /// At the end of a loop turn: a turn that took half the ring's buffers or more doubles
  /// what it holds, at once; quieter turns let it shrink slowly back to kMinInRing.
  void EndTurn();
  /// Gives the pages of the buffers back to the system when no descriptor holds one: a
  /// free buffer's bytes mean nothing, and the kernel faults fresh pages in as it fills.
  void ReleaseIdle();

  /// A chain of received buffers, oldest first. 3 bytes, kept in a descriptor's slot;
  /// only `count` tells whether it is empty (a slot of zeroes is an empty chain). A
  /// chain is short (its receive stops at a few buffers), so the tail is found by
  /// walking it.
  struct [[gnu::packed]] Chain {
    uint16_t count = 0;
    uint8_t head = 0;
  };
  static_assert(kCount <= 256, "a chain's head is one byte");
  /// Appends buffer `id`, which holds `length` received bytes, to `chain`.
  void Hold(Chain& chain, uint16_t id, uint32_t length);
  /// Copies up to `size` bytes out of `chain` into `data`, giving back the buffers it
  /// empties; returns the count.
  size_t Take(Chain& chain, char* data, size_t size);
  /// Gives back every buffer of `chain`.
  void Drop(Chain& chain);

 private:
  char* buffer(uint16_t id) const { return memory_ + size_t{id} * kBytes; }

  io_uring_buf_ring* ring_ = nullptr;
  char* memory_ = nullptr;
  size_t mapped_ = 0;
  void putInRing(uint16_t id);
  int registerRing();
  void fill();
  void startOver();

  io_uring* uring_ = nullptr;

  unsigned free_ = 0;
  unsigned inRing_ = 0;
  unsigned wanted_ = kMinInRing;  // buffers the ring should hold
  unsigned takenThisTurn_ = 0;
  unsigned spareCount_ = 0;
  uint16_t spare_[kCount];  // free buffers out of the ring, the last given back on top
  // Per buffer while held: the next in its chain, the bytes in it and how many of them
  // have been read.
  uint16_t next_[kCount];
  uint16_t length_[kCount];
  uint16_t read_[kCount];
};

}  // namespace httpserver
