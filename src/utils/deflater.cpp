#include "utils/deflater.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/thread_exit.h"

namespace utils {
namespace {

// Negative window bits make zlib write bare DEFLATE: the gzip framing is the caller's.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
// One mapping holds the Deflater (stream and output buffer, 33 KiB) and then zlib's
// state: at these settings 6 KiB of its own and four tables of 64 KiB (window, hash
// chains, hash heads, pending output). What a zlib of other needs asks beyond it comes
// from the heap.
constexpr size_t kMappingBytes = 320 * 1024;
constexpr uintptr_t kBlockAlignment = 64;

constexpr size_t roundUp(size_t n) { return (n + kBlockAlignment - 1) & ~(kBlockAlignment - 1); }

}  // namespace

// The compressors this thread keeps, most recently given back first. They are only ever
// used on the thread that keeps them: a connection lives on one thread. No destructor
// (see base/thread_exit.h): they are unmapped at the thread's end.
struct Deflater::Kept {
  Deflater* head;
  size_t count;
  bool registered;
  bool closed;  // the thread is ending: compressors given back are unmapped
};

thread_local Deflater::Kept Deflater::kept_;

void Deflater::releaseKept() {
  kept_.closed = true;
  while (kept_.head != nullptr) std::exchange(kept_.head, kept_.head->nextKept_)->unmap();
  kept_.count = 0;
}

void* Deflater::allocateBlock(void* self, unsigned items, unsigned size) {
  auto* d = static_cast<Deflater*>(self);
  const size_t bytes = size_t{items} * size;
  if (roundUp(bytes) <= kMappingBytes - d->used_) {
    void* block = reinterpret_cast<unsigned char*>(d) + d->used_;
    d->used_ += roundUp(bytes);
    return block;
  }
  return std::malloc(bytes);
}

void Deflater::freeBlock(void* self, void* block) {
  auto* begin = reinterpret_cast<unsigned char*>(self);
  auto* at = static_cast<unsigned char*>(block);
  if (at >= begin && at < begin + kMappingBytes) return;  // lives as long as the mapping
  std::free(block);
}

Deflater* Deflater::Acquire(int level, int& failure) {
  Deflater* d = kept_.head;
  if (d != nullptr) {
    kept_.head = d->nextKept_;
    --kept_.count;
  } else {
    void* mapping =
        ::mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      failure = Z_MEM_ERROR;
      return nullptr;
    }
    d = new (mapping) Deflater();
  }
  if (int rc = d->start(level); rc != Z_OK) {
    failure = rc;
    d->unmap();
    return nullptr;
  }
  return d;
}

// Sets zlib up for a new stream: a reset when the level is the one it has. Returns
// zlib's code.
int Deflater::start(int level) {
  if (level_ == level) return deflateReset(&z_);
  if (level_ >= 0) deflateEnd(&z_);
  level_ = -1;
  used_ = roundUp(sizeof(Deflater));
  z_ = z_stream{};
  z_.zalloc = allocateBlock;
  z_.zfree = freeBlock;
  z_.opaque = this;
  int rc = deflateInit2(&z_, level, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc == Z_OK) level_ = level;
  return rc;
}

void Deflater::Release(Deflater* d) noexcept {
  if (d == nullptr) return;
  if (kept_.closed || kept_.count >= kKeptDeflaters || d->level_ < 0) {
    d->unmap();
    return;
  }
  if (!kept_.registered) {
    kept_.registered = true;
    base::AtThreadExit(releaseKept);
  }
  d->nextKept_ = kept_.head;
  kept_.head = d;
  ++kept_.count;
}

size_t Deflater::KeptCount() { return kept_.count; }

void Deflater::unmap() noexcept {
  if (level_ >= 0) deflateEnd(&z_);
  this->~Deflater();
  ::munmap(this, kMappingBytes);
}

}  // namespace utils
