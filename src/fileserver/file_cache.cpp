#include "fileserver/file_cache.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace fileserver {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t nanos(timespec t) { return int64_t{t.tv_sec} * kNanosPerSecond + t.tv_nsec; }

// What the allocator takes for a block of `bytes`: glibc's malloc puts a word of its own
// in front and hands out multiples of 16 bytes, 32 at least.
constexpr size_t kHeapHeaderBytes = sizeof(size_t);
constexpr size_t kHeapAlignment = 16;
constexpr size_t kHeapMinimumBlock = 32;

size_t heapBlock(size_t bytes) {
  const size_t rounded = (bytes + kHeapHeaderBytes + kHeapAlignment - 1) & ~(kHeapAlignment - 1);
  return std::max(rounded, kHeapMinimumBlock);
}

// The heap a string holds: none while its text fits in the string itself.
size_t heapOf(const std::string& s) {
  const char* self = reinterpret_cast<const char*>(&s);
  const bool inPlace = s.data() >= self && s.data() < self + sizeof s;
  return inPlace ? 0 : heapBlock(s.capacity() + 1);
}

// A shared control block's own fields: its virtual table and the two counts.
constexpr size_t kControlBlockBytes = 2 * sizeof(void*);

}  // namespace

// The body in the one block that make_shared gives it with its control block, and its
// texts.
size_t FileCache::BodyCost(const KeptBody& body) {
  return heapBlock(kControlBlockBytes + sizeof(KeptBody)) + heapOf(body.body) +
         heapOf(body.contentType) + heapOf(body.lastModified);
}

// Everything an entry holds on the heap: its body, the list node with its copy of the
// path, the map's node (next pointer, slot, position, cached hash) and its share of the
// buckets (at most two per entry, as the table doubles).
size_t FileCache::costOf(const Node& node) {
  return BodyCost(*node.body) + heapBlock(2 * sizeof(void*) + sizeof(Node)) + heapOf(node.path) +
         heapBlock(sizeof(void*) + sizeof(Slots::value_type) + sizeof(size_t)) + 2 * sizeof(void*);
}

FileKey FileKey::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_mtim, st.st_ctim};
}

bool FileKey::operator==(const FileKey& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         mode == other.mode && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
         changed.tv_nsec == other.changed.tv_nsec;
}

bool SettledAt(const FileKey& key, timespec now, int64_t window) {
  const int64_t settled = nanos(now) - window;
  return nanos(key.modified) < settled && nanos(key.changed) < settled;
}

size_t FileCache::SlotHash::operator()(const Slot& s) const {
  return std::hash<std::string_view>{}(s.path) ^ static_cast<size_t>(s.kind);
}

FileCache::FileCache(CacheLimits limits) : limits_(limits) {}

std::shared_ptr<const KeptBody> FileCache::Find(std::string_view path, BodyKind kind) {
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(Slot{path, kind});
  if (slot == slots_.end()) return nullptr;
  Order::iterator node = slot->second;
  order_.splice(order_.begin(), order_, node);
  return node->body;
}

void FileCache::Forget(std::string_view path, BodyKind kind, const KeptBody* body) {
  Order dropped;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(Slot{path, kind});
  if (slot != slots_.end() && slot->second->body.get() == body) dropLocked(slot->second, dropped);
}

bool FileCache::Keep(std::string_view path, BodyKind kind, std::shared_ptr<const KeptBody> body) {
  // The node is made before the lock is taken: no allocation while others wait.
  Order fresh;
  fresh.push_back(Node{std::string(path), kind, std::move(body), 0});
  const size_t cost = fresh.front().cost = costOf(fresh.front());
  if (cost > limits_.budgetBytes) return false;
  Order dropped;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  if (auto old = slots_.find(Slot{path, kind}); old != slots_.end()) {
    dropLocked(old->second, dropped);
  }
  order_.splice(order_.begin(), fresh);
  const Node& node = order_.front();
  slots_.emplace(Slot{node.path, node.kind}, order_.begin());
  kept_ += cost;
  while (kept_ > limits_.budgetBytes) dropLocked(std::prev(order_.end()), dropped);
  return true;
}

void FileCache::dropLocked(Order::iterator node, Order& dropped) {
  slots_.erase(Slot{node->path, node->kind});
  kept_ -= node->cost;
  // A body still being sent lives on in its sender's hands.
  dropped.splice(dropped.end(), order_, node);
}

size_t FileCache::KeptBytes() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

size_t FileCache::Entries() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace fileserver
