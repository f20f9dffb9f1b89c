/*
 * Pins down the byte-level text helpers: trimming, ASCII case, field bytes, decimal numbers,
 * dotted IPv4 and UTF-8 decoding. Functions of a single byte are tried on all 256 values against a
 * rule restated in the test; the others run through tables of edge cases. The tests share no
 * state, and SCOPED_TRACE or a streamed message names the row or byte that failed.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace base {
namespace {

// The caller chooses what counts as blank: kWhitespace takes off CR and LF too,
// kOptionalWhitespace leaves a CR in place. Blanks inside the text stay, and text made only of
// blanks becomes empty.
TEST(TrimTest, Table) {
  struct Row {
    std::string text;
    std::string_view blanks;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"", kWhitespace, ""},
      {" \t\r\n", kWhitespace, ""},
      {"  a b  ", kWhitespace, "a b"},
      {"\r\n\"x\"\t", kWhitespace, "\"x\""},
      {"x", kWhitespace, "x"},
      {" value\r", kOptionalWhitespace, "value\r"},  // a stray CR stays to be refused
      {"\t v \t", kOptionalWhitespace, "v"},
      {"\v", kWhitespace, "\v"},
  };
  for (const Row& row : rows) {
    // PrintToString escapes control characters, so a failing row of tabs and line ends can be read
    // in the report.
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(Trim(row.text, row.blanks), row.want);
  }
}

TEST(AsciiCaseTest, OnlyAToZChange) {
  std::string all;
  // Each byte sits at the index equal to its value, so lowered[c] below is the answer for byte c.
  // The string also holds a NUL, which must not end the conversion.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string lowered = ToAsciiLower(all);
  // Must stop the test on failure, since the loop indexes lowered up to 255.
  ASSERT_EQ(lowered.size(), all.size());
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    // The distance between the cases is 32, so 0x41 becomes 0x61. The cast to char makes bytes
    // from 0x80 up compare equal whether char is signed or not.
    const char want = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    EXPECT_EQ(lowered[c], want);
    EXPECT_EQ(AsciiLower(static_cast<char>(c)), want);
  }
}

TEST(FieldValueByteTest, TabAndEverythingPastTheControlsButDelete) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    // Bytes 0x80 to 0xFF are no controls here, so they are accepted; tab is a control and gets in
    // only through the exception in the next line.
    const bool control = c < 0x20 || c == 0x7F;
    EXPECT_EQ(IsFieldValueByte(static_cast<unsigned char>(c)), c == '\t' || !control);
  }
}

// Setting bit 0x20 on both sides would wrongly match pairs such as "@" and "`", so the rows just
// outside the letter range guard against that shortcut.
TEST(EqualFoldTest, Table) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Row> rows = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"chunked", "chunke", false},
      {"text", "texT ", false},
      {"@", "`", false},        // 0x40 and 0x60 are no letters
      {"[", "{", false},        // nor 0x5B and 0x7B
      {"\xC4", "\xE4", false},  // only ASCII letters fold
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.a)) + " " +
                 testing::PrintToString(std::string(row.b)));
    EXPECT_EQ(EqualFold(row.a, row.b), row.equal);
    // Asked in both orders, because the answer must not depend on which side holds the capital or
    // the longer text.
    EXPECT_EQ(EqualFold(row.b, row.a), row.equal);
  }
}

// A bad character outranks overflow: twenty nines alone are too large, but with an "x" behind them
// they are a syntax error, so the whole text has to be looked at. Signs and blanks are refused,
// leading zeros are not.
TEST(ParseDecimalTest, Table) {
  struct Row {
    std::string text;
    std::errc error;
    int64_t value;
  };
  constexpr auto kOk = std::errc{};
  constexpr auto kSyntax = std::errc::invalid_argument;
  constexpr auto kTooLarge = std::errc::result_out_of_range;
  const std::vector<Row> rows = {
      {"0", kOk, 0},
      {"007", kOk, 7},
      {"1052672", kOk, 1052672},
      {"9223372036854775807", kOk, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", kTooLarge, 0},
      {"18446744073709551626", kTooLarge, 0},  // wraps to 10 if checked after multiplying
      {"99999999999999999999", kTooLarge, 0},
      {"99999999999999999999x", kSyntax, 0},
      {"", kSyntax, 0},
      {"+1", kSyntax, 0},
      {"-1", kSyntax, 0},
      {" 1", kSyntax, 0},
      {"1 ", kSyntax, 0},
      {"0x10", kSyntax, 0},
      {"1,0", kSyntax, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // No row can parse to -42, since signs are refused, so finding it afterwards proves that a
    // failed call left the output alone.
    int64_t value = -42;
    EXPECT_EQ(ParseDecimal(row.text, value), row.error);
    EXPECT_EQ(value, row.error == kOk ? row.value : -42);  // untouched on failure
  }
}

TEST(WriteDottedIPv4Test, Table) {
  struct Row {
    std::vector<unsigned char> octets;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{192, 0, 2, 7}, "192.0.2.7"},
      {{10, 100, 9, 255}, "10.100.9.255"},
      {{255, 255, 255, 255}, "255.255.255.255"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    char text[kMaxDottedIPv4Bytes];
    // The text is taken by the returned length, so no terminating NUL is relied on.
    EXPECT_EQ(std::string(text, WriteDottedIPv4(text, row.octets.data())), row.want);
  }
}

TEST(AppendDecimalTest, Table) {
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {0, "0"},
      {7, "7"},
      {-42, "-42"},
      {1052672, "1052672"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [value, want] : rows) {
    // The prefix shows that digits are added behind existing text and do not replace it.
    std::string out = "x=";
    AppendDecimal(out, value);
    EXPECT_EQ(out, "x=" + want);
  }
}

// A bad sequence reports its first byte as the code point with length 1, so a caller can step over
// one byte and go on. For a good one, E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
TEST(DecodeUtf8Test, WellFormedOnly) {
  struct Row {
    std::string_view text;
    char32_t codePoint;
    size_t length;
    bool valid;
  };
  // In the last row the literal is split, since "\xC3A" would be read as one hex escape.
  const Row rows[] = {
      {"A", 'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},                   // é
      {"\xE2\x82\xAC", 0x20AC, 3, true},             // €
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},        // an emoji
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},       // the last code point
      {"\xC0\xAF", 0xC0, 1, false},                  // overlong '/'
      {"\xE0\x80\xAF", 0xE0, 1, false},              // overlong, three bytes
      {"\xED\xA0\x80", 0xED, 1, false},              // a surrogate
      {"\xF4\x90\x80\x80", 0xF4, 1, false},          // past U+10FFFF
      {"\xE2\x82", 0xE2, 1, false},                  // cut short
      {"\x80", 0x80, 1, false},                      // a continuation byte alone
      {"\xC3" "A", 0xC3, 1, false},                  // lead byte, then no continuation
  };
  for (const Row& row : rows) {
    Utf8Sequence got = DecodeUtf8(row.text);
    EXPECT_EQ(got.valid, row.valid) << testing::PrintToString(row.text);
    EXPECT_EQ(got.length, row.length) << testing::PrintToString(row.text);
    EXPECT_EQ(got.codePoint, row.codePoint) << testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace base
