// The Range field against a file size taken from the input. Every range selected lies
// inside the file, and writing the selection back as a Range field selects it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "fileserver/range.h"

namespace {

using fileserver::ByteRange;
using fileserver::ParsedRanges;
using fileserver::RangeError;
using fuzz::Check;

// File sizes around the interesting edges: empty, small, and near the largest offset.
int64_t sizeFrom(fuzz::Bytes& in) {
  // The draws come in a set order: the size class, the raw number, then in the entry point the
  // rest as field text. Changing it gives stored inputs another meaning.
  const uint8_t kind = in.Byte();
  const uint64_t raw = in.U64();
  switch (kind % 4) {
    case 0:
      return static_cast<int64_t>(raw % 16);
    case 1:
      return static_cast<int64_t>(raw % 100000);
    case 2:
      // Sizes from INT64_MAX - 15 to INT64_MAX put sums of start and length next to signed
      // overflow.
      return INT64_MAX - static_cast<int64_t>(raw % 16);
    default:
      // The shift clears the top bit, so the cast cannot turn negative.
      return static_cast<int64_t>(raw >> 1);
  }
}

std::string render(const ParsedRanges& parsed) {
  std::string text = "bytes=";
  for (size_t i = 0; i < parsed.ranges.size(); ++i) {
    const ByteRange& r = parsed.ranges[i];
    if (i > 0) text += ',';
    // The last position is inclusive: start 5 and length 3 give "5-7". The caller has already
    // checked length <= fileSize - start, so start + length stays within int64_t.
    text += std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1);
  }
  return text;
}

// Refused text passes. Accepted text must equal its number once one plus sign and leading zeros
// are gone: "+007" leaves "7". The last digit is kept, so "000" compares as "0".
void checkNumber(std::string_view text) {
  auto n = fileserver::ParseRangeNumber(text);
  if (!n) return;
  Check(*n >= 0, "negative range number");
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::string canonical = std::to_string(*n);
  // Leading zeros aside, the digits are the number's own.
  size_t zeros = 0;
  while (zeros + 1 < digits.size() && digits[zeros] == '0') ++zeros;
  Check(digits.substr(zeros) == canonical, "range number does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const int64_t fileSize = sizeFrom(in);
  const std::string_view text = in.Rest();
  checkNumber(text);

  const ParsedRanges parsed = fileserver::ParseRange(text, fileSize);
  if (parsed.error != RangeError::kNone) {
    Check(parsed.ranges.empty(), "ranges kept beside an error");
    Check(!fileserver::RangeErrorText(parsed.error).empty(), "error without a text");
    Check(text.starts_with("bytes=") || parsed.error == RangeError::kInvalid,
          "a field in another unit fails other than as invalid");
    return 0;
  }
  if (text.empty()) Check(parsed.ranges.empty(), "ranges from an empty field");
  for (const ByteRange& r : parsed.ranges) {
    Check(r.start >= 0 && r.length >= 1, "empty or negative range");
    // Subtracting avoids the overflow that start + length could hit near INT64_MAX. With file size
    // 0 the first half rejects every range.
    Check(r.start < fileSize && r.length <= fileSize - r.start, "range outside the file");
    const std::string cr = r.ContentRange(fileSize);
    Check(cr == "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                    "/" + std::to_string(fileSize),
          "Content-Range does not name the range");
  }
  // Nothing selected without an error is a valid answer, and rendering it would give a bare
  // "bytes=".
  if (parsed.ranges.empty()) return 0;

  // Only the explicit first-last form is written, so for size 10 a suffix "-5" must come back
  // equal as "5-9".
  const ParsedRanges again = fileserver::ParseRange(render(parsed), fileSize);
  Check(again.error == RangeError::kNone && again.ranges == parsed.ranges,
        "the selection written back selects something else");
  return 0;
}
