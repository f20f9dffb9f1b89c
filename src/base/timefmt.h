// Calendar arithmetic and the time texts the server speaks: RFC 3339, IMF-fixdate
// (and the two obsolete HTTP-date forms for parsing) and the log stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

/// A proleptic Gregorian date and time of day.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;  // 0 = Sunday
};

/// Whether `year` is a leap year of the proleptic Gregorian calendar.
bool IsLeapYear(int64_t year);
/// The number of days of `month` (1..12) in `year`.
int DaysInMonth(int64_t year, int month);
/// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day);

/// The civil time `unixSeconds + offset` seconds after the epoch.
CivilTime CivilFromUnix(int64_t unixSeconds, int32_t offset = 0);
/// Seconds since the epoch of a civil time read as UTC (weekday ignored).
int64_t UnixFromCivil(const CivilTime& t);

/// Room that each of the *To functions below may fill: the longest text, with a 20-digit
/// year and its sign.
inline constexpr size_t kMaxTimeTextBytes = 64;

/// RFC 3339: "2026-12-15T01:32:06.12+08:00". With `withFraction`, a non-zero
/// `nanos` adds "." and the nine digits without trailing zeros. A zero offset prints Z.
/// Writes into `out` (kMaxTimeTextBytes of room) and returns the length.
size_t FormatRFC3339To(char* out, int64_t unixSeconds, int32_t nanos, int32_t offset,
                       bool withFraction);
void AppendRFC3339(std::string& out, int64_t unixSeconds, int32_t nanos, int32_t offset,
                   bool withFraction);
std::string FormatRFC3339(int64_t unixSeconds, int32_t nanos, int32_t offset, bool withFraction);

/// The IMF-fixdate of `unixSeconds`: "Sun, 06 Nov 1994 08:49:37 GMT" (29 bytes for
/// years 0..9999). Writes into `out` (kMaxTimeTextBytes of room), returns the length.
size_t FormatHTTPDateTo(char* out, int64_t unixSeconds);
void AppendHTTPDate(std::string& out, int64_t unixSeconds);
std::string FormatHTTPDate(int64_t unixSeconds);

/// The log stamp "2025/03/07 09:05:03 " for local civil time, into `out`
/// (kMaxTimeTextBytes of room); returns the length.
size_t FormatLogStampTo(char* out, int64_t unixSeconds, int32_t offset);
void AppendLogStamp(std::string& out, int64_t unixSeconds, int32_t offset);

/// Parses an HTTP-date in IMF-fixdate, RFC 850 or asctime form (RFC 7231 7.1.1.1);
/// the whole value must match one form. Returns seconds since the epoch.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace base
