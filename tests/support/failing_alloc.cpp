// An allocator that fails on demand, loaded into the real server with LD_PRELOAD by the
// end-to-end tests.
//
// Every malloc, calloc, realloc and aligned allocation (operator new included, which
// calls malloc), and every anonymous mmap the program asks for itself, fails at random
// with the rate the control file holds, and is glibc's own otherwise. The file (its path
// in MERIDIAN_ALLOC_CONTROL) is mapped shared, so a test switches failures on and off
// from outside at any moment and reads how many there were:
//
//   +----------------------+----------+--------------------------+
//   | one in N fails (u32) | (unused) | allocations failed (u64) |
//   +----------------------+----------+--------------------------+
//     N = 0: none fails
//
// MERIDIAN_THREADS_ALLOWED=n lets the process start n threads; pthread_create fails
// with EAGAIN after that, as when the address space has no room for another stack.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

struct Control {
  std::atomic<uint32_t> oneIn;
  uint32_t unused;
  std::atomic<uint64_t> failed;
};

constexpr size_t kControlFileBytes = 4096;

std::atomic<Control*> control{nullptr};
std::atomic<long> threadsLeft{-1};  // -1: no limit

__thread uint64_t randomState __attribute__((tls_model("initial-exec")));

__attribute__((constructor)) void setUp() {
  if (const char* allowed = getenv("MERIDIAN_THREADS_ALLOWED")) threadsLeft = atol(allowed);
  const char* path = getenv("MERIDIAN_ALLOC_CONTROL");
  if (path == nullptr) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* page = mmap(nullptr, kControlFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (page != MAP_FAILED) control.store(static_cast<Control*>(page));
}

// xorshift64*, seeded per thread from its stack address and the clock.
uint64_t nextRandom() {
  uint64_t x = randomState;
  if (x == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    x = (reinterpret_cast<uintptr_t>(&x) ^ (uint64_t(now.tv_nsec) << 20) ^ uint64_t(now.tv_sec)) |
        1;
  }
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  randomState = x;
  return x * 0x2545F4914F6CDD1DULL;
}

bool failNow() {
  Control* c = control.load(std::memory_order_relaxed);
  if (c == nullptr) return false;
  uint32_t oneIn = c->oneIn.load(std::memory_order_relaxed);
  if (oneIn == 0 || nextRandom() % oneIn != 0) return false;
  c->failed.fetch_add(1, std::memory_order_relaxed);
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return failNow() ? nullptr : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return failNow() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* pointer, size_t size) {
  return failNow() ? nullptr : __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  return failNow() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (failNow()) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return memalign(static_cast<size_t>(getpagesize()), size); }

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && failNow()) return MAP_FAILED;
  using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
  static Mmap real = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
  return real(address, length, protection, flags, fd, offset);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  long left = threadsLeft.load();
  while (left > 0 && !threadsLeft.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attributes, start, argument);
}

}  // extern "C"
