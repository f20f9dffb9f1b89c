#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace base {
namespace {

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
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(Trim(row.text, row.blanks), row.want);
  }
}

TEST(AsciiCaseTest, OnlyAToZChange) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string lowered = ToAsciiLower(all);
  ASSERT_EQ(lowered.size(), all.size());
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const char want = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    EXPECT_EQ(lowered[c], want);
    EXPECT_EQ(AsciiLower(static_cast<char>(c)), want);
  }
}

TEST(FieldValueByteTest, TabAndEverythingPastTheControlsButDelete) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const bool control = c < 0x20 || c == 0x7F;
    EXPECT_EQ(IsFieldValueByte(static_cast<unsigned char>(c)), c == '\t' || !control);
  }
}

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
    EXPECT_EQ(EqualFold(row.b, row.a), row.equal);
  }
}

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
    std::string out = "x=";
    AppendDecimal(out, value);
    EXPECT_EQ(out, "x=" + want);
  }
}

}  // namespace
}  // namespace base
