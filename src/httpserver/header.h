// Header fields: canonical names, case-insensitive lookup, replace-on-set.
#pragma once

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

/// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

/// The header fields of an answer, kept in the order they were added.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;  // canonical name, value

  /// Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  /// Adds a value after those `name` already has.
  void Add(std::string_view name, std::string_view value);
  /// Removes every value of `name`.
  void Del(std::string_view name);
  /// The first value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  /// Removes every field, keeping the room.
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace httpserver
