// Whole-file bodies outside the cache: those being made (read, and compressed) and those
// sent without being kept. Their memory has a budget of its own, beyond which answers
// stream from the file, and concurrent misses of one file share one body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fileserver/file_cache.h"

namespace fileserver {

class FillTable {
 public:
  explicit FillTable(size_t budgetBytes);
  FillTable(const FillTable&) = delete;
  FillTable& operator=(const FillTable&) = delete;

  /// The body of one file being made: it holds its share of the budget, and the file's
  /// place in the table, until Done; dropped before, it gives both up (the fill failed).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

    /// The body is made. From now on `body` holds the budget for `heapBytes` (in its
    /// `fillHold`) until it is freed or kept; when `shareable`, other requests for the
    /// same file and type may take it as long as it lives.
    void Done(const std::shared_ptr<KeptBody>& body, size_t heapBytes, bool shareable);

   private:
    friend class FillTable;
    Ticket(FillTable* table, uint64_t id, size_t bytes, const FileKey& key, BodyKind kind);
    void release();

    FillTable* table_ = nullptr;
    uint64_t id_ = 0;  // 0: not in the table
    size_t bytes_ = 0;
    FileKey key_;
    BodyKind kind_ = BodyKind::kPlain;
  };

  enum class Verdict : uint8_t {
    kShare,   // `body` was made for the same file and type: send it
    kWait,    // another worker is making it now
    kMake,    // make it: `ticket` holds the budget for it
    kStream,  // none of those: send from the file
  };
  struct Claim {
    Verdict verdict = Verdict::kStream;
    std::shared_ptr<const KeptBody> body;
    Ticket ticket;
    uint64_t fill = 0;  // the fill waited for (kWait)
  };

  /// What a request that found nothing kept may do about the whole body of the file
  /// with `key`, answered with `type`. Only the body of a settled file is shared or
  /// waited for (`shareable`: within the racy window two versions of a file can carry
  /// the same key). A new fill needs `peakBytes` of the budget, and `mayMake`.
  Claim Begin(const FileKey& key, BodyKind kind, std::string_view type, size_t peakBytes,
              bool shareable, bool mayMake);

  /// The budget, and what bodies outside the cache hold of it now.
  size_t BudgetBytes() const { return budget_; }
  size_t UsedBytes() const;
  /// Files with a body in the making or shared now (tests).
  size_t Files() const;

 private:
  struct Where {
    dev_t device;
    ino_t inode;
    BodyKind kind;
    bool operator==(const Where&) const = default;
  };
  struct WhereHash {
    size_t operator()(const Where& w) const;
  };
  struct Entry {
    FileKey key;
    std::string type;
    uint64_t id = 0;
    bool making = true;
    std::weak_ptr<const KeptBody> body;
  };

  struct Hold;

  // Gives back `bytes` of the budget and the file's place, when it is still fill `id`'s.
  void release(const FileKey& key, BodyKind kind, uint64_t id, size_t bytes);

  const size_t budget_;
  mutable std::mutex mutex_;
  size_t used_ = 0;
  uint64_t lastId_ = 0;
  std::unordered_map<Where, Entry, WhereHash> entries_;
};

}  // namespace fileserver
