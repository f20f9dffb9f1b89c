#include "httpserver/uring_buffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace httpserver {
namespace {

constexpr size_t kRingBytes = BufferRing::kCount * sizeof(io_uring_buf);
constexpr int kMask = BufferRing::kCount - 1;
static_assert((BufferRing::kCount & kMask) == 0, "the ring's size is a power of two");

}  // namespace

BufferRing::~BufferRing() {
  if (memory_ != nullptr) ::munmap(ring_, mapped_);
}

void BufferRing::ReleaseIdle() {
  // Only the buffers: the ring's entries before them are the kernel's to read.
  if (memory_ == nullptr || free_ != kCount) return;
  // A ring that a burst filled would have the next requests take each of its buffers
  // once, every page faulted in anew, before it shrank back: it starts over instead.
  if (inRing_ > kMinInRing) startOver();
  (void)::madvise(memory_, size_t{kCount} * kBytes, MADV_DONTNEED);
  wanted_ = kMinInRing;
}

// Registers the ring again with only the buffers it starts with. Nothing holds a buffer
// (the caller checks), and a receive takes one only while this thread is in the kernel
// for the ring; should one come between the two calls, it finds no buffer and reads the
// socket instead. Should the ring not come back, there are no buffers from then on, and
// sockets are watched for readiness and read directly.
void BufferRing::startOver() {
  if (io_uring_unregister_buf_ring(uring_, kGroup) < 0) return;  // it stays as it was
  io_uring_buf_ring_init(ring_);
  if (registerRing() != 0) {
    free_ = 0;
    inRing_ = spareCount_ = 0;
    return;
  }
  fill();
}

int BufferRing::registerRing() {
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uintptr_t>(ring_);
  reg.ring_entries = kCount;
  reg.bgid = kGroup;
  return io_uring_register_buf_ring(uring_, &reg, 0);
}

void BufferRing::fill() {
  free_ = kCount;
  inRing_ = spareCount_ = 0;
  wanted_ = kMinInRing;
  // The low ids go in first and the rest wait, the lowest on top.
  for (unsigned id = kCount; id-- > kMinInRing;) spare_[spareCount_++] = static_cast<uint16_t>(id);
  for (unsigned id = 0; id < kMinInRing; ++id) putInRing(static_cast<uint16_t>(id));
}

std::error_code BufferRing::Open(io_uring& ring) {
  // The ring's entries and the buffers in one mapping, the entries first (page-aligned).
  mapped_ = kRingBytes + size_t{kCount} * kBytes;
  void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return std::error_code(errno, std::system_category());
  ring_ = static_cast<io_uring_buf_ring*>(at);
  memory_ = static_cast<char*>(at) + kRingBytes;
  io_uring_buf_ring_init(ring_);
  uring_ = &ring;
  if (int rc = registerRing(); rc < 0) {
    ::munmap(ring_, mapped_);
    memory_ = nullptr;
    return std::error_code(-rc, std::system_category());
  }
  fill();
  return {};
}

void BufferRing::putInRing(uint16_t id) {
  io_uring_buf_ring_add(ring_, buffer(id), kBytes, id, kMask, 0);
  io_uring_buf_ring_advance(ring_, 1);
  ++inRing_;
}

void BufferRing::GiveBack(uint16_t id) {
  ++free_;
  if (inRing_ < wanted_) {
    putInRing(id);
  } else {
    spare_[spareCount_++] = id;
  }
}

void BufferRing::EndTurn() {
  if (takenThisTurn_ * 2 >= wanted_) {
    wanted_ = std::min(kCount, wanted_ * 2);
  } else if (takenThisTurn_ * 8 < wanted_ && wanted_ > kMinInRing) {
    wanted_ = std::max(kMinInRing, wanted_ - wanted_ / 16);
  }
  takenThisTurn_ = 0;
  while (inRing_ < wanted_ && spareCount_ > 0) putInRing(spare_[--spareCount_]);
}

void BufferRing::Hold(Chain& chain, uint16_t id, uint32_t length) {
  next_[id] = kNone;
  length_[id] = static_cast<uint16_t>(length);
  read_[id] = 0;
  if (chain.count == 0) {
    chain.head = static_cast<uint8_t>(id);
  } else {
    uint16_t last = chain.head;
    while (next_[last] != kNone) last = next_[last];
    next_[last] = id;
  }
  ++chain.count;
}

size_t BufferRing::Take(Chain& chain, char* data, size_t size) {
  size_t copied = 0;
  while (chain.count > 0 && copied < size) {
    const uint16_t id = chain.head;
    size_t n = std::min<size_t>(size - copied, length_[id] - read_[id]);
    std::memcpy(data + copied, buffer(id) + read_[id], n);
    copied += n;
    read_[id] = static_cast<uint16_t>(read_[id] + n);
    if (read_[id] < length_[id]) break;
    chain.head = static_cast<uint8_t>(next_[id]);
    --chain.count;
    GiveBack(id);
  }
  return copied;
}

void BufferRing::Drop(Chain& chain) {
  while (chain.count > 0) {
    const uint16_t id = chain.head;
    chain.head = static_cast<uint8_t>(next_[id]);
    --chain.count;
    GiveBack(id);
  }
  chain = {};
}

}  // namespace httpserver
