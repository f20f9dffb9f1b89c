// Calendar arithmetic and the time texts: RFC 3339, IMF-fixdate, the log stamp, and
// the three HTTP-date forms for parsing. Formatting writes digits by hand into a stack
// buffer: these run on every request (Date header, log stamp, time endpoints).
#include "base/timefmt.h"

#include <cstring>

#include "base/text.h"

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 1970-01-01 was a Thursday.
constexpr int kEpochWeekday = 4;

constexpr char kShortDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

namespace {

// The inverse of DaysFromCivil (H. Hinnant's civil_from_days).
void civilFromDays(int64_t z, CivilTime& t) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
}

// Writes `v` (0..99) as two digits.
char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Writes the year with at least four digits, with a "-" before negative years.
char* putYear(char* p, int64_t year) {
  uint64_t v = static_cast<uint64_t>(year);
  if (year < 0) {
    *p++ = '-';
    v = 0 - v;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < 4) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// "hh:mm:ss"
char* putClock(char* p, const CivilTime& t) {
  p = put2(p, t.hour);
  *p++ = ':';
  p = put2(p, t.minute);
  *p++ = ':';
  return put2(p, t.second);
}

// "yyyy<sep>mm<sep>dd"
char* putDate(char* p, const CivilTime& t, char separator) {
  p = putYear(p, t.year);
  *p++ = separator;
  p = put2(p, t.month);
  *p++ = separator;
  return put2(p, t.day);
}

// A cursor over the text being parsed; every step checks the bytes it needs.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  bool Literal(std::string_view lit) {
    if (s.substr(pos, lit.size()) != lit) return false;
    pos += lit.size();
    return true;
  }
  // Exactly `width` ASCII digits.
  bool Digits(int width, int& out) {
    if (s.size() - pos < static_cast<size_t>(width)) return false;
    int64_t v = 0;
    if (ParseDecimal(s.substr(pos, width), v) != std::errc{}) return false;
    pos += width;
    out = static_cast<int>(v);
    return true;
  }
  // One name of `names`, case-sensitive (RFC 7231 7.1.1.1: HTTP-date is case sensitive).
  template <size_t N, typename Name>
  bool OneOf(const Name (&names)[N], int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return pos == s.size(); }
};

// time-of-day = hour ":" minute ":" second
bool scanClock(Scanner& sc, CivilTime& t) {
  return sc.Digits(2, t.hour) && sc.Literal(":") && sc.Digits(2, t.minute) && sc.Literal(":") &&
         sc.Digits(2, t.second);
}

// Checks the ranges and gives the instant. A leap second (60) is refused, as Go's
// http.ParseTime does: the instant it names cannot be told apart from the next one.
std::optional<int64_t> validated(CivilTime& t, int monthIndex) {
  t.month = monthIndex + 1;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return UnixFromCivil(t);
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> parseIMFFixdate(std::string_view text) {
  Scanner sc{text};
  CivilTime t;
  int weekday, month, year;
  if (!(sc.OneOf(kShortDays, weekday) && sc.Literal(", ") && sc.Digits(2, t.day) &&
        sc.Literal(" ") && sc.OneOf(kMonths, month) && sc.Literal(" ") && sc.Digits(4, year) &&
        sc.Literal(" ") && scanClock(sc, t) && sc.Literal(" GMT") && sc.AtEnd())) {
    return std::nullopt;
  }
  t.year = year;
  return validated(t, month);
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". Two-digit years 69-99 are 1969-1999 and
// 00-68 are 2000-2068, the rule of Go's time package (and of POSIX strptime's %y).
// The zone must be "GMT", as in RFC 7231's rfc850-date grammar; any other
// abbreviation makes the value invalid.
std::optional<int64_t> parseRFC850(std::string_view text) {
  Scanner sc{text};
  CivilTime t;
  int weekday, month, year;
  if (!(sc.OneOf(kLongDays, weekday) && sc.Literal(", ") && sc.Digits(2, t.day) &&
        sc.Literal("-") && sc.OneOf(kMonths, month) && sc.Literal("-") && sc.Digits(2, year) &&
        sc.Literal(" ") && scanClock(sc, t) && sc.Literal(" GMT") && sc.AtEnd())) {
    return std::nullopt;
  }
  t.year = year >= 69 ? 1900 + year : 2000 + year;
  return validated(t, month);
}

// asctime: "Sun Nov  6 08:49:37 1994", the day two digits or a space and one digit.
std::optional<int64_t> parseAsctime(std::string_view text) {
  Scanner sc{text};
  CivilTime t;
  int weekday, month, year;
  if (!(sc.OneOf(kShortDays, weekday) && sc.Literal(" ") && sc.OneOf(kMonths, month) &&
        sc.Literal(" "))) {
    return std::nullopt;
  }
  if (!(sc.Literal(" ") ? sc.Digits(1, t.day) : sc.Digits(2, t.day))) return std::nullopt;
  if (!(sc.Literal(" ") && scanClock(sc, t) && sc.Literal(" ") && sc.Digits(4, year) &&
        sc.AtEnd())) {
    return std::nullopt;
  }
  t.year = year;
  return validated(t, month);
}

}  // namespace

CivilTime CivilFromUnix(int64_t unixSeconds, int32_t offset) {
  // Split before adding the offset so that no sum can overflow.
  int64_t days = unixSeconds / kSecondsPerDay;
  int64_t secs = unixSeconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  secs += offset;
  const int64_t carry = floorDiv(secs, kSecondsPerDay);
  days += carry;
  secs -= carry * kSecondsPerDay;

  CivilTime t;
  civilFromDays(days, t);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  t.weekday = static_cast<int>((days % 7 + 7 + kEpochWeekday) % 7);
  return t;
}

int64_t UnixFromCivil(const CivilTime& t) {
  // Months outside 1..12 carry into the year; days, hours and the rest add linearly.
  const int64_t year = t.year + floorDiv(t.month - 1, 12);
  const int month = static_cast<int>(t.month - 1 - floorDiv(t.month - 1, 12) * 12) + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + (t.day - 1);
  return days * kSecondsPerDay + int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

// "2026-12-15T01:32:06.12+08:00" (RFC 3339 5.6 date-time)
size_t FormatRFC3339To(char* out, int64_t unixSeconds, int32_t nanos, int32_t offset,
                       bool withFraction) {
  const CivilTime t = CivilFromUnix(unixSeconds, offset);
  char* p = putDate(out, t, '-');
  *p++ = 'T';
  p = putClock(p, t);

  if (withFraction && nanos > 0 && nanos < 1000000000) {
    char digits[9];
    int32_t v = nanos;
    for (int i = 8; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    int n = 9;
    while (digits[n - 1] == '0') --n;  // nanos > 0, so some digit is not zero
    *p++ = '.';
    std::memcpy(p, digits, n);
    p += n;
  }

  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // Seconds of the offset are dropped, not rounded.
    const int64_t minutes = (offset < 0 ? -int64_t{offset} : int64_t{offset}) / 60;
    *p++ = offset < 0 ? '-' : '+';
    p = put2(p, static_cast<int>(minutes / 60 % 100));
    *p++ = ':';
    p = put2(p, static_cast<int>(minutes % 60));
  }
  return static_cast<size_t>(p - out);
}

void AppendRFC3339(std::string& out, int64_t unixSeconds, int32_t nanos, int32_t offset,
                   bool withFraction) {
  char buf[kMaxTimeTextBytes];
  out.append(buf, FormatRFC3339To(buf, unixSeconds, nanos, offset, withFraction));
}

std::string FormatRFC3339(int64_t unixSeconds, int32_t nanos, int32_t offset, bool withFraction) {
  char buf[kMaxTimeTextBytes];
  return std::string(buf, FormatRFC3339To(buf, unixSeconds, nanos, offset, withFraction));
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 7231 7.1.1.1 IMF-fixdate)
size_t FormatHTTPDateTo(char* out, int64_t unixSeconds) {
  const CivilTime t = CivilFromUnix(unixSeconds, 0);
  std::memcpy(out, kShortDays[t.weekday], 3);
  out[3] = ',';
  out[4] = ' ';
  char* p = put2(out + 5, t.day);
  *p++ = ' ';
  std::memcpy(p, kMonths[t.month - 1], 3);
  p += 3;
  *p++ = ' ';
  p = putYear(p, t.year);
  *p++ = ' ';
  p = putClock(p, t);
  std::memcpy(p, " GMT", 4);
  p += 4;
  return static_cast<size_t>(p - out);
}

void AppendHTTPDate(std::string& out, int64_t unixSeconds) {
  char buf[kMaxTimeTextBytes];
  out.append(buf, FormatHTTPDateTo(buf, unixSeconds));
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  char buf[kMaxTimeTextBytes];
  return std::string(buf, FormatHTTPDateTo(buf, unixSeconds));
}

// "2025/03/07 09:05:03 "
size_t FormatLogStampTo(char* out, int64_t unixSeconds, int32_t offset) {
  const CivilTime t = CivilFromUnix(unixSeconds, offset);
  char* p = putDate(out, t, '/');
  *p++ = ' ';
  p = putClock(p, t);
  *p++ = ' ';
  return static_cast<size_t>(p - out);
}

void AppendLogStamp(std::string& out, int64_t unixSeconds, int32_t offset) {
  char buf[kMaxTimeTextBytes];
  out.append(buf, FormatLogStampTo(buf, unixSeconds, offset));
}

// RFC 7231 7.1.1.1: try IMF-fixdate, then RFC 850, then asctime; one must match whole.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  if (auto t = parseIMFFixdate(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

}  // namespace base
