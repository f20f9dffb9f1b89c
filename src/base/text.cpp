/*
 * Trims, folds case, and converts decimals, IPv4 addresses and UTF-8 byte by byte, keeping no
 * state between calls. Trimming returns a view into the caller's bytes, so those must outlive it.
 * Parsing checks bytes before using them and reports failure in the result, without throwing.
 */
#include "base/text.h"

#include <charconv>
#include <limits>

namespace base {
namespace {

constexpr int64_t kMaxDecimal = std::numeric_limits<int64_t>::max();
constexpr int kRadix = 10;
// Digits of INT64_MIN and its sign.
constexpr size_t kMaxDecimalChars = 20;

}  // namespace

std::string_view Trim(std::string_view text, std::string_view blanks) {
  size_t first = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here, so the second search always finds a byte.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string ToAsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::errc ParseDecimal(std::string_view text, int64_t& value) {
  if (text.empty()) return std::errc::invalid_argument;
  // Every byte is looked at before any overflow is reported, so "99999999999999999999x"
  // is no number at all rather than a too large one.
  for (char c : text) {
    if (c < '0' || c > '9') return std::errc::invalid_argument;
  }
  int64_t v = 0;
  for (char c : text) {
    // With v at 922337203685477580, digit 7 just passes the check below and gives INT64_MAX; digit
    // 8 lowers the limit to 922337203685477579 and is refused.
    int digit = c - '0';
    // Checked before multiplying, so the value never wraps.
    if (v > (kMaxDecimal - digit) / kRadix) return std::errc::result_out_of_range;
    v = v * kRadix + digit;
  }
  value = v;
  return std::errc{};
}

char* WriteDottedIPv4(char* out, const unsigned char* octets) {
  constexpr int kOctets = 4;
  constexpr size_t kMaxOctetChars = 3;
  for (int i = 0; i < kOctets; ++i) {
    if (i > 0) *out++ = '.';
    // An octet is at most 255, so three characters always suffice and the error code needs no
    // check.
    out = std::to_chars(out, out + kMaxOctetChars, octets[i]).ptr;
  }
  return out;
}

void AppendDecimal(std::string& out, int64_t value) {
  char digits[kMaxDecimalChars];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

Utf8Sequence DecodeUtf8(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead <= 0x7F) return {lead, 1, true};
  size_t length = 0;
  char32_t codePoint = 0;
  // Only the second byte's range ever narrows: after E0 or F0 to shut out overlong forms, after ED
  // surrogates, after F4 values past U+10FFFF.
  unsigned char secondMin = 0x80, secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F;
    secondMin = lead == 0xE0 ? 0xA0 : secondMin;
    secondMax = lead == 0xED ? 0x9F : secondMax;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07;
    secondMin = lead == 0xF0 ? 0x90 : secondMin;
    secondMax = lead == 0xF4 ? 0x8F : secondMax;
  }
  // Length is still 0 for stray continuation bytes, C0, C1 and F5 upwards. Checking the size here
  // keeps the loop inside a truncated text.
  if (length == 0 || text.size() < length) return {lead, 1, false};
  for (size_t i = 1; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    unsigned char min = i == 1 ? secondMin : 0x80, max = i == 1 ? secondMax : 0xBF;
    if (byte < min || byte > max) return {lead, 1, false};
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    codePoint = codePoint << 6 | (byte & 0x3F);
  }
  return {codePoint, length, true};
}

}  // namespace base
