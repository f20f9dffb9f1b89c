// Header fields: canonical names, case-insensitive lookup, replace-on-set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver {

/// "content-type" -> "Content-Type": the first letter and every letter after '-' upper
/// case, all others lower case. Names holding a space or other non-token byte stay as given.
std::string CanonicalHeaderKey(std::string_view name);

/// Whether `name` is an RFC 9110 token, as a field name must be.
bool IsToken(std::string_view name);

/// Whether `c` may stand in a token (RFC 9110 tchar).
bool IsTokenByte(unsigned char c);

/// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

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
