// Header fields: canonical names, case-insensitive lookup, replace-on-set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace httpserver {

/// "content-type" -> "Content-Type": the first letter and every letter after '-' upper
/// case, all others lower case. Names holding a space or other non-token byte stay as given.
std::string CanonicalHeaderKey(std::string_view name);

/// Whether `name` is an RFC 9110 token, as a field name must be.
bool IsToken(std::string_view name);

/// Whether `c` may stand in a token (RFC 9110 tchar).
inline bool IsTokenByte(unsigned char c) {
  // Looked up for every byte of every method and field name: one load, not a branch each.
  static constexpr auto kTokenBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
  }();
  return kTokenBytes[c];
}

/// Field names compare without regard to letter case.
using base::EqualFold;

/// One field of a request head.
struct RequestField {
  std::string_view name;   // as sent
  std::string_view value;  // blanks around it removed
};

/// The fields of a request head, in order, as views into the head. Fields the parser
/// found are kept as 8 bytes each (offsets and lengths in the head), so a head of many
/// short fields costs at most twice its size; fields added by hand cost a pair of views.
class RequestFields {
 public:
  class Iterator;

  RequestFields() = default;
  RequestFields(std::vector<RequestField> fields) : loose_(std::move(fields)) {}
  RequestFields(std::initializer_list<RequestField> fields) : loose_(fields) {}

  /// Adds a field whose views may point anywhere.
  void push_back(const RequestField& field);
  /// Adds a field as the parser found it: `name` followed in the head by ':', optional
  /// blanks and `value`, with every field of the head after the one before.
  void AddParsed(std::string_view name, std::string_view value);
  void reserve(size_t count) { packed_.reserve(count); }
  /// The value of the first field named `name` in any letter case, or empty text.
  std::string_view Find(std::string_view name) const;
  /// Forgets the fields and keeps the room.
  void clear();
  /// Forgets the fields and gives the room back.
  void Release();
  /// Heap bytes held, in use or not.
  size_t HeldBytes() const;

  size_t size() const { return loose_.empty() ? packed_.size() : loose_.size(); }
  bool empty() const { return size() == 0; }
  RequestField operator[](size_t i) const {
    return loose_.empty() ? unpack(packed_[i]) : loose_[i];
  }
  Iterator begin() const;
  Iterator end() const;

 private:
  RequestField unpack(uint64_t bits) const;
  void loosen();

  const char* base_ = nullptr;  // the first parsed field's name; offsets count from it
  std::vector<uint64_t> packed_;
  std::vector<RequestField> loose_;  // once any field did not fit the packed form
};

class RequestFields::Iterator {
 public:
  using value_type = RequestField;
  using difference_type = std::ptrdiff_t;
  Iterator() = default;
  Iterator(const RequestFields* fields, size_t at) : fields_(fields), at_(at) {}
  RequestField operator*() const { return (*fields_)[at_]; }
  Iterator& operator++() {
    ++at_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++at_;
    return old;
  }
  bool operator==(const Iterator& other) const { return at_ == other.at_; }

 private:
  const RequestFields* fields_ = nullptr;
  size_t at_ = 0;
};

inline RequestFields::Iterator RequestFields::begin() const { return {this, 0}; }
inline RequestFields::Iterator RequestFields::end() const { return {this, size()}; }

/// The header fields of an answer, kept in the order they were added. Names and values
/// live in one character arena, so a map that is cleared and filled again for the next
/// answer makes no heap allocation once it has grown to its usual size. Views it hands
/// out stay valid until the map is next changed.
class HeaderMap {
 public:
  using Field = std::pair<std::string_view, std::string_view>;  // canonical name, value

  /// The fields in order, as (name, value) views into the map.
  class FieldRange;

  /// Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  /// Adds a value after those `name` already has.
  void Add(std::string_view name, std::string_view value);
  /// Removes every value of `name`.
  void Del(std::string_view name);
  /// The first value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  /// Removes every field and keeps the memory for the next answer.
  void Clear();
  /// Removes every field and gives the memory back.
  void Release();
  /// Heap bytes held, in use or not.
  size_t HeldBytes() const { return arena_.capacity() + entries_.capacity() * sizeof(Entry); }

  FieldRange Fields() const;
  bool Empty() const { return entries_.empty(); }

 private:
  struct Entry {
    uint32_t offset;  // the name, followed at once by the value
    uint32_t nameLength;
    uint32_t valueLength;
  };
  std::string_view nameOf(const Entry& e) const { return {arena_.data() + e.offset, e.nameLength}; }
  std::string_view valueOf(const Entry& e) const {
    return {arena_.data() + e.offset + e.nameLength, e.valueLength};
  }
  void compact();

  std::string arena_;
  std::vector<Entry> entries_;
  size_t garbage_ = 0;  // arena bytes of deleted fields
};

class HeaderMap::FieldRange {
 public:
  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Field operator*() const { return {map_->nameOf(*entry_), map_->valueOf(*entry_)}; }
    Iterator& operator++() {
      ++entry_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++entry_;
      return old;
    }
    bool operator==(const Iterator& other) const { return entry_ == other.entry_; }

   private:
    friend class FieldRange;
    Iterator(const HeaderMap* map, const Entry* entry) : map_(map), entry_(entry) {}
    const HeaderMap* map_ = nullptr;
    const Entry* entry_ = nullptr;
  };

  explicit FieldRange(const HeaderMap& map) : map_(&map) {}
  Iterator begin() const { return {map_, map_->entries_.data()}; }
  Iterator end() const { return {map_, map_->entries_.data() + map_->entries_.size()}; }
  size_t size() const { return map_->entries_.size(); }

 private:
  const HeaderMap* map_;
};

inline HeaderMap::FieldRange HeaderMap::Fields() const { return FieldRange(*this); }

}  // namespace httpserver
