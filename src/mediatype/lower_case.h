// Lower-casing of extensions for the type table's lower-case map. Internal to mediatype.
#pragma once

#include <string>
#include <string_view>

namespace mediatype {

/// True when every byte is below 0x80.
bool IsAscii(std::string_view text);

/// `text` with A to Z lowered, written into `buffer` (room for text.size() bytes).
std::string_view AsciiLowerCase(std::string_view text, char* buffer);

/// `text` in lower case: ASCII letters only when all bytes are ASCII, otherwise full Unicode
/// lower-casing of the UTF-8 text, where bytes that are not valid UTF-8 stay as they are.
std::string LowerCase(std::string_view text);

}  // namespace mediatype
