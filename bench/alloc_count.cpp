// Counting allocator for the benchmark, loaded with LD_PRELOAD.
//
// Counts every malloc, calloc, realloc, aligned allocation and operator new
// of the process and hands the allocation itself to glibc. The counters live
// in a file mapped shared (its path in ALLOC_COUNT_FILE), so the benchmark
// reads them from outside at any moment: no signal handler, no control
// request and no output of the server under test is involved.
//
// File layout: kCounterCount little-endian 64-bit counters, in the order of
// the Counter enum below.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

enum Counter : int { kMalloc, kCalloc, kRealloc, kAligned, kNew, kCounterCount };

constexpr size_t kCounterFileBytes = 4096;
static_assert(kCounterCount * sizeof(uint64_t) <= kCounterFileBytes);

// Counts land here until the shared file is mapped (the dynamic loader and
// libstdc++ allocate before our constructor runs).
std::atomic<uint64_t> earlyCounters[kCounterCount];
std::atomic<std::atomic<uint64_t>*> counters{earlyCounters};

void count(Counter which) {
  counters.load(std::memory_order_relaxed)[which].fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapCounterFile() {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (path == nullptr) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, kCounterFileBytes) != 0) {
    close(fd);
    return;
  }
  void* page = mmap(nullptr, kCounterFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) return;
  counters.store(static_cast<std::atomic<uint64_t>*>(page), std::memory_order_relaxed);
}

void* allocateOrThrow(size_t size) {
  count(kNew);
  void* pointer = __libc_malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void* allocateAlignedOrThrow(size_t size, std::align_val_t alignment) {
  count(kNew);
  void* pointer = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  count(kMalloc);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count(kCalloc);
  return __libc_calloc(n, size);
}

void* realloc(void* pointer, size_t size) {
  count(kRealloc);
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count(kAligned);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(kAligned);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count(kAligned);
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

}  // extern "C"

void* operator new(size_t size) { return allocateOrThrow(size); }
void* operator new[](size_t size) { return allocateOrThrow(size); }
void* operator new(size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return allocateAlignedOrThrow(size, alignment);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  count(kNew);
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  count(kNew);
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  count(kNew);
  return __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  count(kNew);
  return __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}
