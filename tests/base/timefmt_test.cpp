/*
 * Tests the conversion between Unix seconds and calendar fields, and the date texts built on it:
 * RFC 3339, HTTP dates and the log stamp. Known instants and seeded random ones are converted and,
 * where an inverse exists, converted back. The formatters come as string, appending and buffer
 * variants, which are held against each other or the same expected text. Parsing is tried on
 * accepted forms and on a long list of near misses that must yield no value.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace base {
namespace {

// ---- Calendar arithmetic ----

struct CivilCase {
  int64_t seconds;
  // Seconds to add to UTC to get local time, so places east of Greenwich are positive.
  int32_t offset;
  int64_t year;
  // Months and days count from 1, weekdays from 0 for Sunday.
  int month, day, hour, minute, second, weekday;
};

// The offset can move the date and the weekday: 1797269526 is Monday 17:32:06 in UTC, and 28800
// more seconds make it Tuesday 01:32:06. The rows with offsets of 1 and -1 cross midnight by a
// single second.
TEST(CivilTest, KnownInstants) {
  const CivilCase cases[] = {
      {0, 0, 1970, 1, 1, 0, 0, 0, 4},
      {-1, 0, 1969, 12, 31, 23, 59, 59, 3},
      {784111777, 0, 1994, 11, 6, 8, 49, 37, 0},
      {1797269526, 28800, 2026, 12, 15, 1, 32, 6, 2},
      {1797269526, -18000, 2026, 12, 14, 12, 32, 6, 1},
      {951825600, 0, 2000, 2, 29, 12, 0, 0, 2},
      {-2203891200, 0, 1900, 3, 1, 0, 0, 0, 4},
      {-62135596800, 0, 1, 1, 1, 0, 0, 0, 1},
      {253402300799, 0, 9999, 12, 31, 23, 59, 59, 5},
      {0, -1, 1969, 12, 31, 23, 59, 59, 3},
      {86399, 1, 1970, 1, 2, 0, 0, 0, 5},
  };
  for (const CivilCase& c : cases) {
    const CivilTime t = CivilFromUnix(c.seconds, c.offset);
    EXPECT_EQ(t.year, c.year) << c.seconds;
    EXPECT_EQ(t.month, c.month) << c.seconds;
    EXPECT_EQ(t.day, c.day) << c.seconds;
    EXPECT_EQ(t.hour, c.hour) << c.seconds;
    EXPECT_EQ(t.minute, c.minute) << c.seconds;
    EXPECT_EQ(t.second, c.second) << c.seconds;
    EXPECT_EQ(t.weekday, c.weekday) << c.seconds;
    // Only UTC rows are turned back, as there the fields name the instant itself and not a shifted
    // local time.
    if (c.offset == 0) {
      EXPECT_EQ(UnixFromCivil(t), c.seconds);
    }
  }
}

TEST(CivilTest, RoundTripAcrossMillennia) {
  // The fixed seed gives the same instants on each run, so a failure can be repeated.
  std::mt19937_64 rng(20250307);
  // 146097 days are one full 400-year Gregorian cycle, and 400 cycles make the span. The int64_t
  // factor comes first because 146097 * 86400 alone is already too large for a 32-bit int.
  const int64_t span = int64_t{400} * 146097 * 86400;  // 160,000 years
  for (int i = 0; i < 200000; ++i) {
    // The remainder lies in 0 to 2 * span - 1, so t runs from -span to span - 1 and covers both
    // sides of 1970.
    const int64_t t = static_cast<int64_t>(rng() % (2 * span)) - span;
    const CivilTime c = CivilFromUnix(t);
    ASSERT_EQ(UnixFromCivil(c), t);
    ASSERT_GE(c.month, 1);
    ASSERT_LE(c.month, 12);
    // 1970-01-01 was a Thursday.
    const int64_t days = (t - (t % 86400 + 86400) % 86400) / 86400;
    // Division in C++ rounds toward zero, so the days are floored by hand. For t = -1 the second
    // of the day is 86399 and days is -1; then (-1 + 4) % 7 = 3, a Wednesday. The added 7 keeps
    // the remainder from being negative.
    ASSERT_EQ(c.weekday, static_cast<int>(((days + 4) % 7 + 7) % 7)) << t;
  }
}

// Adding the offset to the seconds first would overflow at both ends, so it has to be applied in
// another way. The years reach about 292 billion, which is why a 32-bit year would not do.
TEST(CivilTest, ExtremeInstantsDoNotOverflow) {
  const CivilTime max = CivilFromUnix(INT64_MAX, 93599);
  EXPECT_GT(max.year, 292000000000);
  const CivilTime min = CivilFromUnix(INT64_MIN, -89999);
  EXPECT_LT(min.year, -292000000000);
}

// Month 13 of 2024 must equal January 2025, and month 0 of 2024 must equal December 2023.
TEST(CivilTest, MonthsOutsideTheYearCarry) {
  CivilTime t;
  t.year = 2024;
  t.month = 13;
  t.day = 1;
  CivilTime u;
  u.year = 2025;
  u.month = 1;
  u.day = 1;
  EXPECT_EQ(UnixFromCivil(t), UnixFromCivil(u));
  t.month = 0;
  u.year = 2023;
  u.month = 12;
  EXPECT_EQ(UnixFromCivil(t), UnixFromCivil(u));
}

// ---- RFC 3339 ----

struct RFC3339Case {
  int64_t seconds;
  int32_t nanos, offset;
  // When false, the nanoseconds are left out of the text even if they are not zero.
  bool withFraction;
  const char* text;
};

// Fractions lose their trailing zeros but keep the leading ones: 120000000 gives .12 and 5 gives
// .000000005. An offset of -12600 is -(3 h + 30 min), printed -03:30. In the -17762 row the clock
// still moves by the full 4:56:02, from 17:00:00 to 12:03:58; only the printed offset loses the 2
// seconds.
TEST(RFC3339Test, Table) {
  const RFC3339Case cases[] = {
      {1797269526, 120000000, 28800, true, "2026-12-15T01:32:06.12+08:00"},
      {1797269526, 120000000, 28800, false, "2026-12-15T01:32:06+08:00"},
      {1797269526, 120000000, 0, true, "2026-12-14T17:32:06.12Z"},
      {1797269526, 0, 0, false, "2026-12-14T17:32:06Z"},
      {1797269526, 0, 0, true, "2026-12-14T17:32:06Z"},  // zero nanos: no dot
      {1797269526, 5, 0, true, "2026-12-14T17:32:06.000000005Z"},
      {1797269526, 100, 0, true, "2026-12-14T17:32:06.0000001Z"},
      {1797269526, 999999999, 0, true, "2026-12-14T17:32:06.999999999Z"},
      {1797269526, 0, -18000, false, "2026-12-14T12:32:06-05:00"},
      {1797269526, 0, 19800, false, "2026-12-14T23:02:06+05:30"},
      {1797269526, 0, -12600, false, "2026-12-14T14:02:06-03:30"},
      {1797269526, 0, 20700, false, "2026-12-14T23:17:06+05:45"},
      // Seconds of an offset are dropped: New York's LMT is -4:56:02.
      {-2717650800, 0, -17762, false, "1883-11-18T12:03:58-04:56"},
      {0, 0, 0, false, "1970-01-01T00:00:00Z"},
      {-1, 500000000, 0, true, "1969-12-31T23:59:59.5Z"},
      {-1, 0, 3600, false, "1970-01-01T00:59:59+01:00"},
      {-62135596800, 0, 0, false, "0001-01-01T00:00:00Z"},
      {253402300799, 0, 0, false, "9999-12-31T23:59:59Z"},
  };
  for (const RFC3339Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.seconds, c.nanos, c.offset, c.withFraction), c.text)
        << c.seconds << " " << c.nanos << " " << c.offset;
    char buf[kMaxTimeTextBytes];
    // The buffer variant returns the length written, and the comparison relies on that length, not
    // on a NUL.
    EXPECT_EQ(std::string_view(buf, FormatRFC3339To(buf, c.seconds, c.nanos, c.offset,
                                                    c.withFraction)),
              c.text);
    std::string appended = "t=";
    AppendRFC3339(appended, c.seconds, c.nanos, c.offset, c.withFraction);
    EXPECT_EQ(appended, std::string("t=") + c.text);
  }
}

// The buffer variants stay inside kMaxTimeTextBytes at the far ends of time.
TEST(TimeTextTest, LongestTextsFitTheBuffer) {
  for (int64_t t : {INT64_MIN, INT64_MAX, int64_t{0}}) {
    for (int32_t offset : {-86399, 0, 86399}) {
      // One byte more than the promised maximum: the '#' placed there must survive all three
      // formatters, which shows a write past the limit even if the returned length looks right.
      char buf[kMaxTimeTextBytes + 1];
      buf[kMaxTimeTextBytes] = '#';
      // Nine digits of fraction and an offset other than Z make the longest text for a given year.
      size_t n = FormatRFC3339To(buf, t, 999999999, offset, true);
      EXPECT_LE(n, kMaxTimeTextBytes);
      EXPECT_EQ(std::string_view(buf, n), FormatRFC3339(t, 999999999, offset, true));
      EXPECT_LE(FormatHTTPDateTo(buf, t), kMaxTimeTextBytes);
      EXPECT_LE(FormatLogStampTo(buf, t, offset), kMaxTimeTextBytes);
      EXPECT_EQ(buf[kMaxTimeTextBytes], '#');
    }
  }
}

TEST(TimeTextTest, BufferVariantsMatchTheStringOnes) {
  for (int64_t t : {int64_t{784111777}, int64_t{1797269526}, int64_t{-1}, int64_t{0}}) {
    char buf[kMaxTimeTextBytes];
    EXPECT_EQ(std::string_view(buf, FormatHTTPDateTo(buf, t)), FormatHTTPDate(t));
    std::string stamp;
    // The stamp's string form only appends, so it needs an empty string to be compared with the
    // buffer.
    AppendLogStamp(stamp, t, 3600);
    EXPECT_EQ(std::string_view(buf, FormatLogStampTo(buf, t, 3600)), stamp);
  }
}

// Without a fraction the length is fixed for four-digit years: 19 characters up to the seconds,
// then 1 for Z or 6 for an offset such as +01:00. The 123 nanoseconds must not show.
TEST(RFC3339Test, WholeSecondLengths) {
  for (int64_t t : {int64_t{978307200}, int64_t{1797269526}, int64_t{4102444799}}) {
    EXPECT_EQ(FormatRFC3339(t, 123, 0, false).size(), 20u);
    EXPECT_EQ(FormatRFC3339(t, 123, 3600, false).size(), 25u);
    EXPECT_EQ(FormatRFC3339(t, 123, -3600, false).size(), 25u);
  }
}

// One second past the year 9999 the year simply grows to five digits. One second before the year 0
// it is -1, written as a sign and four digits.
TEST(RFC3339Test, YearsOutsideFourDigits) {
  EXPECT_EQ(FormatRFC3339(253402300800, 0, 0, false), "10000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(-62167219201, 0, 0, false), "-0001-12-31T23:59:59Z");
}

// ---- HTTP-date and the log stamp ----

TEST(HTTPDateTest, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(1797269526), "Mon, 14 Dec 2026 17:32:06 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(FormatHTTPDate(951825600), "Tue, 29 Feb 2000 12:00:00 GMT");
  // Day and hour are padded to two digits, so the length does not vary between these dates.
  EXPECT_EQ(FormatHTTPDate(784111777).size(), 29u);
}

TEST(HTTPDateTest, AppendKeepsWhatWasThere) {
  std::string out = "Date: ";
  AppendHTTPDate(out, 784111777);
  EXPECT_EQ(out, "Date: Sun, 06 Nov 1994 08:49:37 GMT");
}

// The same instant is read from the IMF-fixdate, RFC 850 and asctime forms. Since 0 and -1 are
// real instants, failure cannot be told by a special number; the result is an optional, which
// equals a number only when it holds one.
TEST(HTTPDateTest, ParsesTheThreeForms) {
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov 06 08:49:37 1994"), 784111777);  // date3 allows 2DIGIT
  EXPECT_EQ(ParseHTTPDate("Mon Dec 14 17:32:06 2026"), 1797269526);
  EXPECT_EQ(ParseHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(ParseHTTPDate("Wed, 31 Dec 1969 23:59:59 GMT"), -1);
  EXPECT_EQ(ParseHTTPDate("Tue, 29 Feb 2000 12:00:00 GMT"), 951825600);
}

TEST(HTTPDateTest, WeekdayIsNotCheckedAgainstTheDate) {
  // RFC 7231 leaves the day name redundant; a valid name is all that is required.
  EXPECT_EQ(ParseHTTPDate("Fri, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Wednesday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Mon Nov  6 08:49:37 1994"), 784111777);
}

TEST(HTTPDateTest, RFC850CenturyRule) {
  // 69-99 are 1969-1999; 00-68 are 2000-2068.
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
  // One year of 365 days before 1970: 365 * 86400 = 31536000. The year 69 is the first that still
  // belongs to the 1900s.
  EXPECT_EQ(ParseHTTPDate("Wednesday, 01-Jan-69 00:00:00 GMT"), -31536000);
  EXPECT_EQ(ParseHTTPDate("Monday, 14-Dec-26 17:32:06 GMT"), 1797269526);
  // 68 is the last two-digit year read as 20xx, whatever the current date is.
  EXPECT_EQ(ParseHTTPDate("Monday, 31-Dec-68 23:59:59 GMT"), 3124223999);
  EXPECT_EQ(ParseHTTPDate("Saturday, 01-Jan-00 00:00:00 GMT"), 946684800);
}

TEST(HTTPDateTest, RoundTrip) {
  std::mt19937_64 rng(7231);
  for (int i = 0; i < 20000; ++i) {
    // Starts at the first second of year 1 and ends well before year 10000, so the year always
    // fits the four digits that the format has.
    const int64_t t = static_cast<int64_t>(rng() % 253402300800ULL) - 62135596800LL;
    ASSERT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t) << FormatHTTPDate(t);
  }
}

// Most rows change one detail of a valid date, so each shows a single rule: exact field widths,
// letter case, zone, real calendar days, clock ranges, and nothing before or after the text.
// Seconds of 60 are refused too, so leap seconds do not parse.
TEST(HTTPDateTest, Rejects) {
  const char* bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",  // IMF-fixdate's zone is GMT only
      "Sun, 06 Nov 1994 08:49:37 +0000",
      "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing junk
      "Sun, 06 Nov 1994 08:49:37 GMTx",
      " Sun, 06 Nov 1994 08:49:37 GMT",  // leading blank
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 31 Nov 1994 08:49:37 GMT",  // no 31 November
      "Sun, 29 Feb 1900 08:49:37 GMT",  // 1900 is no leap year
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",  // IMF-fixdate's day is two digits
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",  // case-sensitive
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nox 1994 08:49:37 GMT",
      "Sux, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",  // long name in IMF-fixdate
      "Sun, 06-Nov-94 08:49:37 GMT",       // short name in RFC 850
      "Sunday, 06-Nov-94 08:49:37 EST",    // only GMT in RFC 850
      "Sunday, 06-Nov-94 08:49:37 GMT\r\n",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 31-Apr-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994 GMT",  // asctime has no zone
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov   6 08:49:37 1994",
      "Sun Nov  0 08:49:37 1994",
      "Sun Nov  6 8:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994x",
      "Sun, 06 Nov 1994 08:49:3a GMT",
      "1994-11-06T08:49:37Z",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseHTTPDate(text).has_value()) << '"' << text << '"';
  }
  // The explicit length of 30 takes in the NUL after the 29 characters. Passed as a plain literal,
  // the text would end before it and be a valid date.
  EXPECT_FALSE(ParseHTTPDate(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT\0", 30)));
}

// The stamp ends in a blank so that the message can follow directly. The offset may change the
// date: 09:05:03 plus 15 hours is 00:05:03 on the next day.
TEST(LogStampTest, LocalCivilTimeWithTrailingSpace) {
  std::string out;
  // 2025-03-07 09:05:03 UTC
  const int64_t t = 1741338303;
  AppendLogStamp(out, t, 0);
  EXPECT_EQ(out, "2025/03/07 09:05:03 ");
  // The "x" must still be there afterwards, since the stamp is added to the string and does not
  // replace it.
  out = "x";
  AppendLogStamp(out, t, -18000);
  EXPECT_EQ(out, "x2025/03/07 04:05:03 ");
  out.clear();
  AppendLogStamp(out, t, 15 * 3600);
  EXPECT_EQ(out, "2025/03/08 00:05:03 ");
}

}  // namespace
}  // namespace base
