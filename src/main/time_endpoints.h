// The seven time endpoints: the server's current time as a short plain-text body.
#pragma once

#include "base/task.h"
#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "base/timezone.h"
#include "httpserver/response_writer.h"

namespace app {

/// The body formats of the endpoints.
enum class TimeFormat {
  kDollarSeconds,   // /gettime: "$1797269526$"
  kSeconds,         // /second: "1797269526"
  kMilliseconds,    // /ms: "1797269526120"
  kLocalNano,       // /getnanostr: "2026-12-15T01:32:06.12+08:00"
  kLocalSeconds,    // /getsecstr: "2026-12-15T01:32:06+08:00"
  kUTCNano,         // /getutcnanostr: "2026-12-14T17:32:06.12Z"
  kUTCSeconds,      // /getutcsecstr: "2026-12-14T17:32:06Z"
};

/// Room for any time body: the longest is an RFC 3339 text with nanoseconds.
inline constexpr size_t kMaxTimeBodyBytes = base::kMaxTimeTextBytes;

/// Writes the body for the instant `seconds` + `nanos` (0..999999999) in `format` to
/// `out` (kMaxTimeBodyBytes of room) and returns its length; local formats use `zone`.
size_t FormatTimeBody(char* out, TimeFormat format, int64_t seconds, int32_t nanos,
                      const base::TimeZone& zone);

/// The same as text.
std::string TimeBody(TimeFormat format, int64_t seconds, int32_t nanos,
                     const base::TimeZone& zone);

/// Sets Access-Control-Allow-Origin "*" and writes `body` in one write.
base::Task<void> SendBody(httpserver::ResponseWriter& w, httpserver::Request& r,
                               std::string_view body);

/// The request gate over the process-wide credentials.
base::Task<bool> Middleware(httpserver::ResponseWriter& w, httpserver::Request& r);

base::Task<void> getTime(httpserver::ResponseWriter& w, httpserver::Request& r);
base::Task<void> getUnix(httpserver::ResponseWriter& w, httpserver::Request& r);
base::Task<void> getTimeMs(httpserver::ResponseWriter& w, httpserver::Request& r);
base::Task<void> getTimeNanoStr(httpserver::ResponseWriter& w, httpserver::Request& r);
base::Task<void> getTimeSecStr(httpserver::ResponseWriter& w, httpserver::Request& r);
base::Task<void> getUTCNanoStr(httpserver::ResponseWriter& w, httpserver::Request& r);
base::Task<void> getUTCSecStr(httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace app
