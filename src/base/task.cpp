#include "base/task.h"

#include <array>
#include <cstdlib>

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
struct FrameCache {
  std::array<FreeList, kFrameClasses> lists{};
  bool closed = false;  // the thread is ending: frames go straight back to the heap
  ~FrameCache() {
    closed = true;
    for (auto& list : lists) {
      while (list.head != nullptr) {
        IdleFrame* f = list.head;
        list.head = f->next;
        std::free(f);
      }
    }
  }
};

thread_local FrameCache cache;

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
  auto* f = static_cast<IdleFrame*>(frame);
  f->next = list.head;
  list.head = f;
  ++list.count;
}

}  // namespace base
