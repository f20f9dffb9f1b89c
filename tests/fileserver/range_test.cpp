/*
 * Pins down how a Range header becomes a list of byte ranges, mostly through one table run by a
 * parameterized test. Each row gives the header text and file size and states both the ranges and
 * the error wanted, so an outcome with no ranges and no error stays distinct from the two
 * failures. Smaller tests cover the number parser, the Content-Range text and the error messages.
 * Nothing here needs a file or a response.
 */
#include "fileserver/range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fileserver {
namespace {

constexpr int64_t kSize = 1000;

struct RangeCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold no blanks
  // or punctuation.
  const char* name;
  std::string text;
  int64_t size;
  // Start and length, not start and end: "0-99" is wanted as {0, 100}.
  std::vector<ByteRange> ranges;
  RangeError error;
};

// `count` elements "0-0" joined by `separator`.
std::string repeatedRange(size_t count, std::string_view separator = ",") {
  std::string text = "bytes=";
  // The separator goes between elements only, so a count of 3 gives "bytes=0-0,0-0,0-0". The
  // separator ", ," puts an additional blank element in each gap.
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += "0-0";
  }
  return text;
}

class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, Parses) {
  const RangeCase& c = GetParam();
  ParsedRanges got = ParseRange(c.text, c.size);
  EXPECT_EQ(got.error, c.error) << c.text;
  EXPECT_EQ(got.ranges, c.ranges) << c.text;
}

// The rows fix an order of precedence. More than kMaxRanges elements gives no ranges and no error,
// even if one is malformed or misses the file. Otherwise a malformed element makes the whole
// header kInvalid and drops ranges already found. A miss is skipped, and kNoOverlap results when
// misses leave nothing. Ends are capped at the file: for 1000 bytes, "990-2000" becomes 990-999,
// so {990, 10}, and "-5000" becomes {0, 1000}. Order, overlaps and duplicates are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRangeTest,
    ::testing::Values(
        RangeCase{"Empty", "", kSize, {}, RangeError::kNone},
        RangeCase{"FirstHundred", "bytes=0-99", kSize, {{0, 100}}, RangeError::kNone},
        RangeCase{"Suffix", "bytes=-100", kSize, {{900, 100}}, RangeError::kNone},
        RangeCase{"OpenEnded", "bytes=900-", kSize, {{900, 100}}, RangeError::kNone},
        RangeCase{"EndCapped", "bytes=990-2000", kSize, {{990, 10}}, RangeError::kNone},
        RangeCase{"SuffixLongerThanFile", "bytes=-5000", kSize, {{0, 1000}}, RangeError::kNone},
        RangeCase{"SingleByte", "bytes=0-0", kSize, {{0, 1}}, RangeError::kNone},
        RangeCase{"LastByte", "bytes=999-999", kSize, {{999, 1}}, RangeError::kNone},
        RangeCase{"StartAtEnd", "bytes=1000-", kSize, {}, RangeError::kNoOverlap},
        RangeCase{"StartPastEnd", "bytes=1000-2000", kSize, {}, RangeError::kNoOverlap},
        RangeCase{"MissThenHit", "bytes=1000-,0-0", kSize, {{0, 1}}, RangeError::kNone},
        RangeCase{"EndBeforeStart", "bytes=5-1", kSize, {}, RangeError::kInvalid},
        RangeCase{"Letters", "bytes=a-b", kSize, {}, RangeError::kInvalid},
        RangeCase{"NoDash", "bytes=1", kSize, {}, RangeError::kInvalid},
        RangeCase{"OtherUnit", "items=0-1", kSize, {}, RangeError::kInvalid},
        RangeCase{"UpperCaseUnit", "BYTES=0-1", kSize, {}, RangeError::kInvalid},
        RangeCase{"SpaceBeforeEquals", "bytes =0-1", kSize, {}, RangeError::kInvalid},
        RangeCase{"UnitOnly", "bytes=", kSize, {}, RangeError::kNone},
        RangeCase{"OnlyCommas", "bytes=, ,,", kSize, {}, RangeError::kNone},
        RangeCase{"BlanksAndEmptyElements",
                  "bytes= 0 - 1 ,, 3-4 ",
                  kSize,
                  {{0, 2}, {3, 2}},
                  RangeError::kNone},
        RangeCase{"OrderKeptOverlapsKept",
                  "bytes=500-599,0-9,-10,0-9",
                  kSize,
                  {{500, 100}, {0, 10}, {990, 10}, {0, 10}},
                  RangeError::kNone},
        RangeCase{"PlusSign", "bytes=+1-+2", kSize, {{1, 2}}, RangeError::kNone},
        RangeCase{"NegativeEnd", "bytes=5--3", kSize, {}, RangeError::kInvalid},
        RangeCase{"DoubleDashSuffix", "bytes=--3", kSize, {}, RangeError::kInvalid},
        RangeCase{"SuffixWithoutNumber", "bytes=-", kSize, {}, RangeError::kInvalid},
        RangeCase{"LoneSign", "bytes=+-1", kSize, {}, RangeError::kInvalid},
        RangeCase{"EndOverflows", "bytes=0-9223372036854775808", kSize, {}, RangeError::kInvalid},
        RangeCase{"StartOverflows", "bytes=99999999999999999999-", kSize, {}, RangeError::kInvalid},
        RangeCase{"LargestEndIsCapped",
                  "bytes=0-9223372036854775807",
                  kSize,
                  {{0, 1000}},
                  RangeError::kNone},
        RangeCase{"ErrorDropsEarlierRanges", "bytes=0-1,x", kSize, {}, RangeError::kInvalid},
        RangeCase{"MalformedAfterMiss", "bytes=2000-,5-1", kSize, {}, RangeError::kInvalid},
        // A zero-length selection cannot be sent as a range (its last byte would precede
        // its first); it counts as not overlapping the file.
        RangeCase{"ZeroSuffix", "bytes=-0", kSize, {}, RangeError::kNoOverlap},
        RangeCase{"AsManyRangesAsAllowed",
                  repeatedRange(kMaxRanges),
                  kSize,
                  std::vector<ByteRange>(kMaxRanges, ByteRange{0, 1}),
                  RangeError::kNone},
        RangeCase{"EmptyElementsAreNoRanges",
                  repeatedRange(kMaxRanges, ", ,"),
                  kSize,
                  std::vector<ByteRange>(kMaxRanges, ByteRange{0, 1}),
                  RangeError::kNone},
        RangeCase{"TooManyRangesAreNone", repeatedRange(kMaxRanges + 1), kSize, {},
                  RangeError::kNone},
        RangeCase{"TooManyRangesWinOverAMalformedOne", repeatedRange(kMaxRanges) + ",x", kSize,
                  {}, RangeError::kNone},
        RangeCase{"TooManyRangesWinOverMisses", repeatedRange(kMaxRanges) + ",5000-", kSize, {},
                  RangeError::kNone},
        RangeCase{"ZeroSuffixBesideRealRange", "bytes=-0,0-4", kSize, {{0, 5}}, RangeError::kNone},
        RangeCase{"SuffixOfEmptyFile", "bytes=-10", 0, {}, RangeError::kNoOverlap},
        RangeCase{"StartOfEmptyFile", "bytes=0-", 0, {}, RangeError::kNoOverlap}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// The limit is INT64_MAX: 9223372036854775807 is accepted and one more is refused. A leading plus
// and leading zeros are allowed, but a number needs at least one digit, and a trailing blank is
// refused here, so blanks around numbers have to be stripped before this call.
TEST(ParseRangeNumberTest, AcceptsOnlyNonNegativeDecimalsThatFit) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551626", std::nullopt},  // wraps to 10 if checked after multiplying
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRangeNumber(c.text), c.want) << c.text;
}

TEST(ByteRangeTest, ContentRangeNamesFirstAndLastByte) {
  // The last byte is start + length - 1, here 0 + 100 - 1 = 99. The parentheses around the braces
  // are needed because the preprocessor would otherwise split the macro's arguments at the comma
  // inside them.
  EXPECT_EQ((ByteRange{0, 100}).ContentRange(1000), "bytes 0-99/1000");
  EXPECT_EQ((ByteRange{999, 1}).ContentRange(1000), "bytes 999-999/1000");
}

// Only the two failures are given a text here; kNone is not an error to report.
TEST(RangeErrorTextTest, AnswerBodies) {
  EXPECT_EQ(RangeErrorText(RangeError::kInvalid), "invalid range");
  EXPECT_EQ(RangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
}

}  // namespace
}  // namespace fileserver
