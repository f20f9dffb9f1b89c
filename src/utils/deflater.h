// Raw DEFLATE compressors (zlib) for streamed answers, each with its output buffer in a
// memory mapping of its own, and the few that each thread keeps for its next answers.
//
// A compressor holds about 300 KiB. From the heap, a burst of them would leave the heap
// full of holes that it never hands back; mapped, one given up returns its memory to the
// system at once, while a thread's next answers reuse the ones it kept.
#pragma once

#define ZLIB_CONST
#include <zlib.h>

#include <cstddef>
#include <memory>

namespace utils {

/// Idle compressors a thread keeps, whatever its peak was.
inline constexpr size_t kKeptDeflaters = 4;

class Deflater {
 public:
  /// Size of the output buffer that comes with each compressor.
  static constexpr size_t kOutputBytes = 32 * 1024;

  /// A compressor at `level` (zlib's window of 32 KiB, memory level 8), at the start of
  /// a new stream: one this thread kept, or a new one. Null when there is none: then
  /// `failure` is zlib's code for why (Z_MEM_ERROR when there is no memory).
  static Deflater* Acquire(int level, int& failure);
  static Deflater* Acquire(int level) {
    int failure = Z_OK;
    return Acquire(level, failure);
  }
  /// Gives `d` back: kept for this thread's next stream while it keeps fewer than
  /// kKeptDeflaters, otherwise unmapped at once. On the thread that acquired it.
  static void Release(Deflater* d) noexcept;

  /// Compressors this thread keeps idle now.
  static size_t KeptCount();

  z_stream& Stream() { return z_; }
  unsigned char* Output() { return out_; }

 private:
  struct Kept;

  Deflater() = default;
  ~Deflater() = default;
  // zlib's allocation functions: its state is carved from the rest of the mapping.
  static void* allocateBlock(void* self, unsigned items, unsigned size);
  static void freeBlock(void* self, void* block);
  int start(int level);
  void unmap() noexcept;
  static void releaseKept();

  static thread_local Kept kept_;

  z_stream z_{};
  int level_ = -1;   // -1: zlib's state not set up
  size_t used_ = 0;  // bytes of the mapping handed to zlib so far
  Deflater* nextKept_ = nullptr;
  alignas(64) unsigned char out_[kOutputBytes];
};

struct DeflaterRelease {
  void operator()(Deflater* d) const noexcept { Deflater::Release(d); }
};
using DeflaterHandle = std::unique_ptr<Deflater, DeflaterRelease>;

}  // namespace utils
