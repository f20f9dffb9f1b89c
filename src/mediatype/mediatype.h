// The mediatype package as the rest of the server sees it: the extension table (built-in
// entries plus the host's MIME database) and content sniffing of a body's first bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mediatype {

/// The type for a file extension such as ".html" (the dot included), or empty text.
/// The table is filled once, at the first lookup, from the host's MIME files.
std::string_view TypeByExtension(std::string_view extension);

/// The type of a body judged by its first bytes (at most 512 are looked at). Never empty.
std::string_view DetectContentType(std::string_view data);

/// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLength = 512;

/// A type table built from given MIME files instead of the host's (for tests).
class TypeTable {
 public:
  /// Built-in entries, then the first of `globs2Files` that opens; only when none opens,
  /// every one of `mimeTypesFiles` that opens, in order.
  TypeTable(const std::vector<std::string>& globs2Files,
            const std::vector<std::string>& mimeTypesFiles);
  TypeTable(TypeTable&&) noexcept;
  ~TypeTable();
  std::string_view Lookup(std::string_view extension) const;

 private:
  struct Maps;
  Maps* maps_;
};

}  // namespace mediatype
