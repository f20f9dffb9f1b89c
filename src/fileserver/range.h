// The Range field of RFC 7233: parsing a byte-range set against a file's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

/// A Range field naming more ranges than this is answered as if it were absent.
inline constexpr size_t kMaxRanges = 100;

/// One selected byte range; its last byte is start + length - 1.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  /// The Content-Range value "bytes first-last/size".
  std::string ContentRange(int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kNone,
  kInvalid,    // malformed: 416 "invalid range"
  kNoOverlap,  // nothing of the file selected: 416 with "Content-Range: bytes */size"
};

/// The answer body that goes with a RangeError.
std::string_view RangeErrorText(RangeError error);

struct ParsedRanges {
  std::vector<ByteRange> ranges;  // in request order, neither merged nor sorted
  RangeError error = RangeError::kNone;
};

/// Parses a Range value such as "bytes=0-99,-100" for a file of `size` bytes. Empty text,
/// "bytes=", only commas, or more than kMaxRanges ranges give no ranges and no error:
/// the whole file is sent.
ParsedRanges ParseRange(std::string_view text, int64_t size);

/// A non-negative decimal with an optional '+', no larger than INT64_MAX; nullopt
/// otherwise. Exposed for tests.
std::optional<int64_t> ParseRangeNumber(std::string_view text);

}  // namespace fileserver
