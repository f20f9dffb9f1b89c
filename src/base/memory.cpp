#include "base/memory.h"

#include <malloc.h>

namespace base {
namespace {

// Blocks at least this large are mapped on their own (glibc's usual start, kept fixed:
// left to itself it raises the limit after each large free, up to 32 MiB, and the large
// blocks of a burst then stay in the heap).
constexpr int kOwnMappingBytes = 128 * 1024;
// Free memory a heap may keep at its top for the next allocations.
constexpr int kKeptTopBytes = 1024 * 1024;

}  // namespace

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptTopBytes);
}

void GiveMemoryBack() { malloc_trim(0); }

}  // namespace base
