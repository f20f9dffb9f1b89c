#include "fileserver/fill_table.h"

#include <utility>

namespace fileserver {

// What a body made outside the cache holds for as long as it lives: its share of the
// budget and, when others may share it, its file's place in the table.
struct FillTable::Hold {
  Hold(FillTable* t, const FileKey& k, BodyKind b, uint64_t i, size_t n)
      : table(t), key(k), kind(b), id(i), bytes(n) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { table->release(key, kind, id, bytes); }

  FillTable* table;
  FileKey key;
  BodyKind kind;
  uint64_t id;
  size_t bytes;
};

size_t FillTable::WhereHash::operator()(const Where& w) const {
  return std::hash<ino_t>{}(w.inode) ^ (std::hash<dev_t>{}(w.device) << 1) ^
         static_cast<size_t>(w.kind);
}

FillTable::FillTable(size_t budgetBytes) : budget_(budgetBytes) {}

FillTable::Claim FillTable::Begin(const FileKey& key, BodyKind kind, std::string_view type,
                                  size_t peakBytes, bool shareable, bool mayMake) {
  Claim claim;
  // A body found here may be freed by its last other holder meanwhile; it must not be
  // let go under the lock, which its freeing takes.
  std::shared_ptr<const KeptBody> found;
  std::lock_guard lock(mutex_);
  const Where where{key.device, key.inode, kind};
  auto entry = shareable ? entries_.find(where) : entries_.end();
  if (entry != entries_.end() && entry->second.key == key && entry->second.type == type) {
    if (entry->second.making) {
      claim.verdict = Verdict::kWait;
      claim.fill = entry->second.id;
      return claim;
    }
    found = entry->second.body.lock();
    if (found) {
      claim.verdict = Verdict::kShare;
      claim.body = std::move(found);
      return claim;
    }
  }
  if (!mayMake || used_ > budget_ || peakBytes > budget_ - used_) return claim;
  uint64_t id = 0;
  if (shareable) {
    // Whatever was there is for another version of the file (or another type): the
    // newest fill takes the place.
    id = ++lastId_;
    entries_.insert_or_assign(where, Entry{key, std::string(type), id, true, {}});
  }
  used_ += peakBytes;
  claim.verdict = Verdict::kMake;
  claim.ticket = Ticket(this, id, peakBytes, key, kind);
  return claim;
}

void FillTable::release(const FileKey& key, BodyKind kind, uint64_t id, size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  if (id == 0) return;
  auto entry = entries_.find(Where{key.device, key.inode, kind});
  if (entry != entries_.end() && entry->second.id == id) entries_.erase(entry);
}

size_t FillTable::UsedBytes() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t FillTable::Files() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

FillTable::Ticket::Ticket(FillTable* table, uint64_t id, size_t bytes, const FileKey& key,
                          BodyKind kind)
    : table_(table), id_(id), bytes_(bytes), key_(key), kind_(kind) {}

FillTable::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      id_(other.id_),
      bytes_(other.bytes_),
      key_(other.key_),
      kind_(other.kind_) {}

FillTable::Ticket& FillTable::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    id_ = other.id_;
    bytes_ = other.bytes_;
    key_ = other.key_;
    kind_ = other.kind_;
  }
  return *this;
}

FillTable::Ticket::~Ticket() { release(); }

void FillTable::Ticket::release() {
  if (table_ != nullptr) std::exchange(table_, nullptr)->release(key_, kind_, id_, bytes_);
}

void FillTable::Ticket::Done(const std::shared_ptr<KeptBody>& body, size_t heapBytes,
                             bool shareable) {
  // Made first: without memory for it the ticket still gives everything back.
  auto hold = std::make_shared<Hold>(table_, key_, kind_, shareable ? id_ : 0, heapBytes);
  {
    std::lock_guard lock(table_->mutex_);
    table_->used_ = table_->used_ - bytes_ + heapBytes;
    auto entry = id_ == 0 ? table_->entries_.end()
                          : table_->entries_.find(Where{key_.device, key_.inode, kind_});
    if (entry != table_->entries_.end() && entry->second.id == id_) {
      if (shareable) {
        entry->second.making = false;
        entry->second.body = body;
      } else {
        table_->entries_.erase(entry);
      }
    }
  }
  table_ = nullptr;
  body->fillHold = std::move(hold);
}

}  // namespace fileserver
