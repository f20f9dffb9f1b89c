/*
 * Checks the text building behind the log against fixed strings: printf-like formatting, quoting
 * and short durations. Each test fills a table of result and expected text, so the calls under
 * test run while the table is built, and a loop then compares the pairs. Formatting goes through a
 * small helper that hands the appending function an empty string, while quoting and durations are
 * called directly.
 */
#include "base/log_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// The braced list lets one call mix strings, numbers, error codes and lists, each turned into a
// LogArg. The output starts empty, so these rows do not show what happens to text already in it.
std::string Format(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  AppendFormat(out, format, args);
  return out;
}

struct Expectation {
  std::string got;
  std::string want;
};

TEST(Format, FillsEachVerbInOrder) {
  // Elements are joined by one blank and not quoted: "a", "b c" and "" give "[a b c ]", where the
  // blank before the bracket comes from the empty last element.
  const std::vector<std::string> list{"a", "b c", ""};
  const std::vector<std::string> empty;
  // The message wording belongs to the platform, so its row builds the expected text from
  // message() instead of spelling it out.
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  const Expectation cases[] = {
      {Format("plain", {}), "plain"},
      {Format("%s|%d|%q", {"x y", -42, "a\"b"}), "x y|-42|\"a\\\"b\""},
      {Format("%d %d", {int64_t{-9223372036854775807 - 1}, uint16_t{65535}}),
       "-9223372036854775808 65535"},
      {Format("listen: %v", {refused}), "listen: " + refused.message()},
      {Format("retry in %v", {std::chrono::nanoseconds(640ms)}), "retry in 640ms"},
      {Format("%+v", {list}), "[a b c ]"},
      {Format("%v|%+v", {list, empty}), "[a b c ]|[]"},
      {Format("100%% of %s", {"it"}), "100% of it"},
      {Format("%s%s", {"a", "b"}), "ab"},
      {Format("%v", {"text"}), "text"},
  };
  for (const Expectation& c : cases) EXPECT_EQ(c.got, c.want);
}

// A wrong call still yields a line, with the mistake marked in place: a verb without an argument
// reads MISSING, an unsuitable verb shows the argument's type and value, and a leftover argument
// is added at the end.
TEST(Format, MistakesShowInTheLine) {
  const Expectation cases[] = {
      {Format("%s and %d", {"one"}), "one and %!d(MISSING)"},
      {Format("%x", {"hi"}), "%!x(string=hi)"},
      {Format("%d", {"hi"}), "%!d(string=hi)"},
      {Format("%s", {7}), "%!s(int=7)"},
      {Format("end %", {}), "end %!(NOVERB)"},
      {Format("end %+", {}), "end %!(NOVERB)"},
      {Format("%s", {"a", 2}), "a%!(EXTRA 2)"},
  };
  for (const Expectation& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  const Expectation cases[] = {
      {Quote(""), "\"\""},
      {Quote("./"), "\"./\""},
      {Quote("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\""},
      {Quote("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {Quote(std::string("\0\x1b\x7f", 3)), "\"\\x00\\x1b\\x7f\""},
      {Quote("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"),
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {Quote("\xff\xfe"), "\"\\xff\\xfe\""},
      {Quote("\xc3"), "\"\\xc3\""},                    // truncated sequence
      {Quote("\xc0\xaf"), "\"\\xc0\\xaf\""},           // overlong '/'
      {Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},  // surrogate
      {Quote("\xc2\x85\xc2\xa0"), "\"\\u0085\\u00a0\""},
      {Quote("\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf"), "\"\\u200b\\u2028\\ufeff\""},
      {Quote("\xf3\xa0\x80\x81"), "\"\\U000e0001\""},
  };
  for (const Expectation& c : cases) EXPECT_EQ(c.got, c.want);
}

// Larger units appear only when needed, but smaller ones then stay, as in 2m0s. 3723.05 s is 3600
// + 120 + 3.05, hence 1h2m3.05s. The minimum has no positive counterpart in 64 bits, so negating
// it first would overflow.
TEST(FormatDuration, PrintsTheShortForm) {
  const Expectation cases[] = {
      {FormatDuration(0ns), "0s"},
      {FormatDuration(5ms), "5ms"},
      {FormatDuration(10ms), "10ms"},
      {FormatDuration(20ms), "20ms"},
      {FormatDuration(40ms), "40ms"},
      {FormatDuration(80ms), "80ms"},
      {FormatDuration(160ms), "160ms"},
      {FormatDuration(320ms), "320ms"},
      {FormatDuration(640ms), "640ms"},
      {FormatDuration(1s), "1s"},
      {FormatDuration(1500ms), "1.5s"},
      {FormatDuration(120s), "2m0s"},
      {FormatDuration(3723s + 50ms), "1h2m3.05s"},
      {FormatDuration(1us), "1µs"},
      {FormatDuration(250us), "250µs"},
      {FormatDuration(1500ns), "1.5µs"},
      {FormatDuration(999ns), "999ns"},
      {FormatDuration(1001us), "1.001ms"},
      {FormatDuration(-1500ms), "-1.5s"},
      {FormatDuration(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s"},
  };
  for (const Expectation& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every line starts with a stamp of this shape, '9' standing for any digit.

}  // namespace
}  // namespace base
