// Answers kept in memory between requests: the bytes of small files and the compressed
// bodies of whole files, each used only while a fresh stat of its path still gives the
// key it was made under.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fileserver {

/// Everything a stat tells about which file a path names and whether it changed:
/// device, inode, size, mode, and modification and status-change times to the
/// nanosecond. A write, a chmod, a rename over the path or a retargeted link all change
/// it.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  timespec modified{};
  timespec changed{};

  static FileKey Of(const struct stat& st);
  bool operator==(const FileKey& other) const;
};

/// Within this much of the present a time stamp cannot tell two writes apart (a file
/// system may keep coarse times), so a file touched that recently is not kept.
inline constexpr int64_t kRacyWindowNanos = 2'000'000'000;

/// Whether a file with `key` may be kept when read at `now` (wall clock): neither of its
/// times lies within `window` nanoseconds before `now`, nor after it.
bool SettledAt(const FileKey& key, timespec now, int64_t window = kRacyWindowNanos);

/// One kept body. It never changes once kept; a request that sends it holds it, so it
/// stays alive until that send is done even when the cache has let it go.
struct KeptBody {
  FileKey key;
  std::string contentType;
  /// The Last-Modified value, or empty when the file's time is unspecified.
  std::string lastModified;
  /// The file's bytes, or the complete gzip member of them.
  std::string body;
  /// While the body is not kept: its hold on the budget of bodies outside the cache
  /// (fill_table.h), let go when the body is freed or kept.
  std::shared_ptr<void> fillHold;
};

enum class BodyKind : uint8_t { kPlain, kGzip };

/// How much the cache keeps.
struct CacheLimits {
  /// All kept bodies together, with their paths and bookkeeping: all the heap they hold.
  size_t budgetBytes = 64 * 1024 * 1024;
  /// Largest file whose bytes are kept as they are.
  int64_t maxPlainFileBytes = 64 * 1024;
  /// Largest file compressed whole in one call (and kept); larger ones are streamed.
  int64_t maxWholeFileBytes = 2 * 1024 * 1024;
  /// How long a file must have been still before what it answers is kept.
  int64_t racyWindowNanos = kRacyWindowNanos;
  /// Whole bodies outside the cache together (being made, or sent without being kept);
  /// beyond it, answers stream from the file.
  size_t fillBudgetBytes = 16 * 1024 * 1024;
};

/// Least recently used bodies leave first once the budget is spent. Safe to share
/// between threads; its lock is held only to look up, insert and evict.
class FileCache {
 public:
  explicit FileCache(CacheLimits limits = {});
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  const CacheLimits& Limits() const { return limits_; }

  /// The body kept for `path`, or null. It may only answer while a fresh stat of the
  /// path gives its key; a path with nothing kept costs no stat.
  std::shared_ptr<const KeptBody> Find(std::string_view path, BodyKind kind);

  /// Drops `body` from `path` when it is still the one kept there: its file has changed.
  void Forget(std::string_view path, BodyKind kind, const KeptBody* body);

  /// Keeps `body` for `path`, replacing an older one, unless it alone exceeds the budget;
  /// false when it is not kept.
  bool Keep(std::string_view path, BodyKind kind, std::shared_ptr<const KeptBody> body);

  /// The heap that `body` holds: its block (with the shared control block) and its texts.
  static size_t BodyCost(const KeptBody& body);

  /// What the kept bodies count against the budget now: all the heap they hold.
  size_t KeptBytes() const;
  size_t Entries() const;

 private:
  struct Node {
    std::string path;
    BodyKind kind;
    std::shared_ptr<const KeptBody> body;
    size_t cost;
  };
  // Views into the node's own path, which a list node never moves.
  struct Slot {
    std::string_view path;
    BodyKind kind;
    bool operator==(const Slot&) const = default;
  };
  struct SlotHash {
    size_t operator()(const Slot& s) const;
  };
  using Order = std::list<Node>;  // most recently used first
  using Slots = std::unordered_map<Slot, Order::iterator, SlotHash>;

  static size_t costOf(const Node& node);

  // Takes `node` out of the cache into `dropped`, to be freed once the lock is let go.
  void dropLocked(Order::iterator node, Order& dropped);

  const CacheLimits limits_;
  mutable std::mutex mutex_;
  Order order_;
  Slots slots_;
  size_t kept_ = 0;
};

}  // namespace fileserver
