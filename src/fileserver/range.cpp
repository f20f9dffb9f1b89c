#include "fileserver/range.h"

#include <algorithm>

#include "base/text.h"

namespace fileserver {
namespace {

constexpr std::string_view kUnitPrefix = "bytes=";

// Whether the set names more than kMaxRanges ranges (empty elements do not count).
bool tooManyRanges(std::string_view set) {
  size_t count = 0;
  for (;;) {
    size_t comma = set.find(',');
    if (!base::Trim(set.substr(0, comma)).empty() && ++count > kMaxRanges) return true;
    if (comma == std::string_view::npos) return false;
    set.remove_prefix(comma + 1);
  }
}

// One element of the set: a range, or no range when the element selects nothing of the
// file, or `malformed` when the whole field is bad.
struct ElementResult {
  std::optional<ByteRange> range;
  bool malformed = false;
};

const ElementResult kMalformed{std::nullopt, true};

ElementResult parseElement(std::string_view element, int64_t size) {
  size_t dash = element.find('-');
  if (dash == std::string_view::npos) return kMalformed;
  std::string_view first = base::Trim(element.substr(0, dash));
  std::string_view last = base::Trim(element.substr(dash + 1));

  if (first.empty()) {
    // RFC 7233 2.1: a suffix range names the final N bytes.
    if (last.empty() || last.front() == '-') return kMalformed;
    auto n = ParseRangeNumber(last);
    if (!n) return kMalformed;
    int64_t length = std::min(*n, size);
    // RFC 7233 2.1: only a non-zero suffix-length is satisfiable, and nothing of an
    // empty file can be selected; such an element overlaps nothing.
    if (length == 0) return {};
    return {ByteRange{size - length, length}};
  }

  auto start = ParseRangeNumber(first);
  if (!start) return kMalformed;
  if (*start >= size) return {};  // RFC 7233 2.1: first-byte-pos past the end
  if (last.empty()) return {ByteRange{*start, size - *start}};
  auto end = ParseRangeNumber(last);
  if (!end || *end < *start) return kMalformed;
  if (*end >= size) *end = size - 1;
  return {ByteRange{*start, *end - *start + 1}};
}

}  // namespace

std::string ByteRange::ContentRange(int64_t size) const {
  std::string text = "bytes ";
  base::AppendDecimal(text, start);
  text += '-';
  base::AppendDecimal(text, start + length - 1);
  text += '/';
  base::AppendDecimal(text, size);
  return text;
}

std::string_view RangeErrorText(RangeError error) {
  switch (error) {
    case RangeError::kNone:
      return {};
    case RangeError::kInvalid:
      return "invalid range";
    case RangeError::kNoOverlap:
      return "invalid range: failed to overlap";
  }
  return {};
}

std::optional<int64_t> ParseRangeNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  if (base::ParseDecimal(text, value) != std::errc{}) return std::nullopt;
  return value;
}

ParsedRanges ParseRange(std::string_view text, int64_t size) {
  ParsedRanges result;
  if (text.empty()) return result;
  if (!text.starts_with(kUnitPrefix)) return {{}, RangeError::kInvalid};
  text.remove_prefix(kUnitPrefix.size());
  // RFC 9110 14.2: a server may ignore a Range field it finds unreasonable; thousands of
  // tiny ranges cost far more to answer than the whole file.
  if (tooManyRanges(text)) return result;

  bool missedFile = false;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view element = base::Trim(text.substr(0, comma));
    if (!element.empty()) {
      ElementResult parsed = parseElement(element, size);
      if (parsed.malformed) return {{}, RangeError::kInvalid};
      if (parsed.range) {
        result.ranges.push_back(*parsed.range);
      } else {
        missedFile = true;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // RFC 7233 4.4: 416 only when not one element overlaps the file.
  if (result.ranges.empty() && missedFile) return {{}, RangeError::kNoOverlap};
  return result;
}

}  // namespace fileserver
