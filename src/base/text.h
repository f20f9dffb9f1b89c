// Small text helpers shared by the parsers and formatters: trimming, ASCII letter case,
// decimal numbers in and out, dotted IPv4 addresses, UTF-8 sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

/// Space, tab, CR and LF: what a trimmed header value loses at both ends.
inline constexpr std::string_view kWhitespace = " \t\r\n";
/// Optional whitespace around a field value (RFC 9110 5.6.3): space and tab only.
inline constexpr std::string_view kOptionalWhitespace = " \t";

/// Whether `c` may stand in a field value (RFC 9110 5.5): any byte but the control bytes,
/// horizontal tab excepted. A quoted-pair takes the same bytes (RFC 9110 5.6.4).
constexpr bool IsFieldValueByte(unsigned char c) {
  return !((c < 0x20 && c != '\t') || c == 0x7f);
}

/// `text` without the bytes of `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks = kWhitespace);

/// `c` with A to Z lowered; every other byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with A to Z lowered.
std::string ToAsciiLower(std::string_view text);

/// Whether `a` and `b` are the same but for the letter case of A to Z.
bool EqualFold(std::string_view a, std::string_view b);

/// Reads `text` as ASCII digits alone (no sign, no blanks) into `value`. Returns
/// std::errc{} on success, invalid_argument for empty text or any other byte, and
/// result_out_of_range past INT64_MAX; `value` is untouched on failure.
std::errc ParseDecimal(std::string_view text, int64_t& value);

/// Room for the longest dotted IPv4 text, "255.255.255.255".
inline constexpr size_t kMaxDottedIPv4Bytes = 15;

/// Writes the four bytes at `octets` in dotted decimal ("192.0.2.7") to `out`, which has
/// kMaxDottedIPv4Bytes of room, and returns the end of the text. No printf-family call.
char* WriteDottedIPv4(char* out, const unsigned char* octets);

/// One UTF-8 sequence read from the front of a text.
struct Utf8Sequence {
  char32_t codePoint;  // the lead byte itself when the sequence is not well formed
  size_t length;       // 1 when the sequence is not well formed
  bool valid;
};

/// Decodes the sequence at the front of `text` (non-empty). RFC 3629 4: well-formed
/// sequences only, so no overlong forms, surrogates or values past U+10FFFF; anything
/// else covers just its first byte.
Utf8Sequence DecodeUtf8(std::string_view text);

/// Appends `value` in decimal, with a '-' when negative.
void AppendDecimal(std::string& out, int64_t value);

}  // namespace base
