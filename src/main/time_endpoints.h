// The seven time endpoints: the server's current time as a short plain-text body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/task.h"
#include "base/timefmt.h"
#include "base/timezone.h"
#include "httpserver/response_writer.h"

namespace app {

/// The body formats of the endpoints.
enum class TimeFormat {
  kDollarSeconds,  // "$1797269526$"
  kSeconds,        // "1797269526"
  kMilliseconds,   // "1797269526120"
  kLocalNano,      // "2026-12-15T01:32:06.12+08:00"
  kLocalSeconds,   // "2026-12-15T01:32:06+08:00"
  kUTCNano,        // "2026-12-14T17:32:06.12Z"
  kUTCSeconds,     // "2026-12-14T17:32:06Z"
};

/// Room for any time body: the longest is an RFC 3339 text with nanoseconds.
inline constexpr size_t kMaxTimeBodyBytes = base::kMaxTimeTextBytes;

/// Writes the body for the instant `seconds` + `nanos` (0..999999999) in `format` to
/// `out` (kMaxTimeBodyBytes of room) and returns its length; local formats use `zone`.
size_t FormatTimeBody(char* out, TimeFormat format, int64_t seconds, int32_t nanos,
                      const base::TimeZone& zone);

/// Sets Access-Control-Allow-Origin "*" and writes `body` in one write.
base::Task<std::error_code> SendBody(httpserver::ResponseWriter& w, httpserver::Request& r,
                                     std::string_view body);

/// The request gate over the process-wide credentials.
base::Task<bool> Middleware(httpserver::ResponseWriter& w, httpserver::Request& r);

/// A time path and the body format it answers with.
struct TimeRoute {
  const char* path;
  TimeFormat format;
};

/// The seven time paths.
inline constexpr TimeRoute kTimeRoutes[] = {
    {"/gettime", TimeFormat::kDollarSeconds},  {"/second", TimeFormat::kSeconds},
    {"/ms", TimeFormat::kMilliseconds},        {"/getnanostr", TimeFormat::kLocalNano},
    {"/getsecstr", TimeFormat::kLocalSeconds}, {"/getutcnanostr", TimeFormat::kUTCNano},
    {"/getutcsecstr", TimeFormat::kUTCSeconds},
};

/// The handler of one time path: the request gate, then the current time in its format.
class TimeEndpoint final : public httpserver::Handler {
 public:
  explicit TimeEndpoint(TimeFormat format) : format_(format) {}
  base::Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;

 private:
  TimeFormat format_;
};

}  // namespace app
