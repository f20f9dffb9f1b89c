#include "base/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace base {
namespace {

// Blocks at least this large are mapped on their own (glibc's usual start, kept fixed:
// left to itself it raises the limit after each large free, up to 32 MiB, and the large
// blocks of a burst then stay in the heap).
constexpr int kOwnMappingBytes = 128 * 1024;
// Free memory a heap may keep at its top for the next allocations.
constexpr int kKeptTopBytes = 1024 * 1024;
// glibc looks at the free top of a thread's heap (other than the first thread's) only
// when a block of at least this much is freed into that heap.
constexpr size_t kBlockThatTrimsTop = 64 * 1024;

// Under a sanitizer its own allocator holds the heap, and glibc's, which malloc_trim
// walks, was never set up: two workers going quiet at once would set it up together,
// and one of them would walk it half made.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

}  // namespace

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptTopBytes);
}

void GiveMemoryBack() {
  if (!kGlibcHeap) return;
  // The free pages inside every heap, and the top of the first thread's heap.
  malloc_trim(0);
  // malloc_trim leaves the free top of the other threads' heaps alone, and that is where
  // a burst's memory ends up once its blocks have merged: freeing a large block into the
  // calling thread's own heap has glibc trim that heap's top down to kKeptTopBytes.
  void* volatile block = std::malloc(kBlockThatTrimsTop);
  std::free(block);
}

}  // namespace base
