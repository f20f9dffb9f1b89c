// The receive buffers a worker's ring fills: a provided buffer ring of fixed-size
// buffers, and the chains in which the buffers a descriptor has received wait to be read.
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

  /// A completion took buffer `id` from the ring.
  void Taken() { --free_; }
  /// Buffer `id` goes back to the ring.
  void GiveBack(uint16_t id);
  unsigned Free() const { return free_; }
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
  unsigned free_ = 0;
  // Per buffer while held: the next in its chain, the bytes in it and how many of them
  // have been read.
  uint16_t next_[kCount];
  uint16_t length_[kCount];
  uint16_t read_[kCount];
};

}  // namespace httpserver
