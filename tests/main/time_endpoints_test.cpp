/*
 * Checks the text that the time formats give for one fixed instant, against a zone loaded from the
 * test data so that the host's own zone does not matter. Each row goes through body, which formats
 * into a buffer of kMaxTimeBodyBytes; only the format and the nanoseconds vary.
 */
#include "main/time_endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timezone.h"

namespace app {
namespace {

// A zone at +05:30 from 2000 on.
const base::TimeZone& fixtureZone() {
  // Loaded on first use and kept, so the returned reference stays valid for later calls.
  static const base::TimeZone zone =
      base::ChooseZone("Fixture/Valid", std::string(MERIDIAN_TEST_DATA) + "/base/zoneinfo");
  return zone;
}

std::string body(TimeFormat format, int64_t seconds, int32_t nanos) {
  char text[kMaxTimeBodyBytes];
  // What FormatTimeBody returns marks the end of the text, so the buffer needs no terminating
  // zero.
  return std::string(text, FormatTimeBody(text, format, seconds, nanos, fixtureZone()));
}

TEST(FormatTimeBodyTest, Table) {
  struct Row {
    const char* name;
    TimeFormat format;
    int32_t nanos;
    std::string want;
  };
  // At +05:30 this is 23:02:06 on the same day. Fractions are cut, not rounded: 999999 ns gives
  // 000 milliseconds, and 999999999 ns leaves the second at 06.
  constexpr int64_t kSeconds = 1797269526;  // 2026-12-14T17:32:06Z
  const std::vector<Row> rows = {
      {"dollars", TimeFormat::kDollarSeconds, 120463187, "$1797269526$"},
      {"seconds", TimeFormat::kSeconds, 999999999, "1797269526"},
      {"milliseconds", TimeFormat::kMilliseconds, 120463187, "1797269526120"},
      {"milliseconds truncated", TimeFormat::kMilliseconds, 999999, "1797269526000"},
      {"local nano", TimeFormat::kLocalNano, 120463187, "2026-12-14T23:02:06.120463187+05:30"},
      {"local nano trailing zeros", TimeFormat::kLocalNano, 120400000,
       "2026-12-14T23:02:06.1204+05:30"},
      {"local seconds", TimeFormat::kLocalSeconds, 120463187, "2026-12-14T23:02:06+05:30"},
      {"UTC nano", TimeFormat::kUTCNano, 120463187, "2026-12-14T17:32:06.120463187Z"},
      {"UTC nano whole second", TimeFormat::kUTCNano, 0, "2026-12-14T17:32:06Z"},
      {"UTC nano one", TimeFormat::kUTCNano, 1, "2026-12-14T17:32:06.000000001Z"},
      {"UTC seconds", TimeFormat::kUTCSeconds, 999999999, "2026-12-14T17:32:06Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(body(row.format, kSeconds, row.nanos), row.want);
  }
}

}  // namespace
}  // namespace app
