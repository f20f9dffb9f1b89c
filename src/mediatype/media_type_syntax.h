// The RFC 2045 media type syntax check for entries of the host's MIME files. Internal to
// mediatype.
#pragma once

#include <optional>
#include <string_view>

namespace mediatype {

/// The parts of a media type text that the type table needs; views into the parsed text.
struct MediaType {
  std::string_view type;
  std::string_view subtype;  ///< Empty when the text has no "/".
  bool hasCharset = false;   ///< A "charset" parameter, any letter case, is present.

  /// A "text/..." type, any letter case.
  bool IsText() const;
};

/// Parses token ["/" token] *(";" attribute "=" (token | quoted-string)), white space
/// allowed around every part; nothing when the text does not follow that syntax.
std::optional<MediaType> ParseMediaType(std::string_view text);

}  // namespace mediatype
