#include "base/task.h"

#include <array>
#include <cstdlib>

#include "base/thread_exit.h"

namespace base {
namespace {

// Frame sizes are rounded up to this step; one free list serves each step.
constexpr size_t kFrameStep = 64;
constexpr size_t kFrameClasses = kMaxRecycledFrameBytes / kFrameStep;
// A thread keeps at most this many idle frames of one size.
constexpr size_t kMaxIdleFrames = 256;

struct IdleFrame {
  IdleFrame* next;
};

struct FreeList {
  IdleFrame* head = nullptr;
  size_t count = 0;
};

// Frames freed by a thread stay with it. A frame freed on another thread than the one
// that made it simply joins that thread's lists: all frames come from the same heap.
// No destructor (see thread_exit.h): the lists go back to the heap at the thread's end.
struct FrameCache {
  std::array<FreeList, kFrameClasses> lists;
  bool registered;  // for the clean-up at the thread's end
  bool closed;      // the thread is ending: frames go straight back to the heap
};

thread_local FrameCache cache;

void releaseFrames() {
  cache.closed = true;
  for (auto& list : cache.lists) {
    while (list.head != nullptr) {
      IdleFrame* f = list.head;
      list.head = f->next;
      std::free(f);
    }
  }
}

size_t classOf(size_t size) { return (size + kFrameStep - 1) / kFrameStep - 1; }

}  // namespace

void* AllocateFrame(size_t size) {
  if (size > kMaxRecycledFrameBytes) return ::operator new(size);
  FreeList& list = cache.lists[classOf(size)];
  if (list.head != nullptr) {
    IdleFrame* f = list.head;
    list.head = f->next;
    --list.count;
    return f;
  }
  void* p = std::malloc((classOf(size) + 1) * kFrameStep);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void FreeFrame(void* frame, size_t size) noexcept {
  if (size > kMaxRecycledFrameBytes) return ::operator delete(frame);
  FreeList& list = cache.lists[classOf(size)];
  if (cache.closed || list.count >= kMaxIdleFrames) return std::free(frame);
  if (!cache.registered) {
    cache.registered = true;
    AtThreadExit(releaseFrames);
  }
  auto* f = static_cast<IdleFrame*>(frame);
  f->next = list.head;
  list.head = f;
  ++list.count;
}

}  // namespace base
