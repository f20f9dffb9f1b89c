/*
 * Answers a time request by passing it through the credential gate, reading the clock once and
 * sending the instant as text. ServeHTTP drives this: Middleware decides whether to go on,
 * FormatTimeBody fills a buffer in the handler's frame, and SendBody writes it out. The format
 * fixed at construction is the handler's only state; the credentials are process-wide and must be
 * set before requests arrive.
 */
#include "main/time_endpoints.h"

#include <charconv>
#include <ctime>

#include "base/timefmt.h"
#include "main/options.h"
#include "utils/gate.h"

namespace app {

size_t FormatTimeBody(char* out, TimeFormat format, int64_t seconds, int32_t nanos,
                      const base::TimeZone& zone) {
  char* const end = out + kMaxTimeBodyBytes;
  switch (format) {
    case TimeFormat::kDollarSeconds: {
      char* p = out;
      *p++ = '$';
      p = std::to_chars(p, end, seconds).ptr;
      *p++ = '$';
      return static_cast<size_t>(p - out);
    }
    case TimeFormat::kSeconds:
      return static_cast<size_t>(std::to_chars(out, end, seconds).ptr - out);
    // For example, -1 s with 999999999 ns is a count of -1 ns, which gives 0, not -1.
    case TimeFormat::kMilliseconds:
      // Truncated toward zero from the nanosecond count, never rounded.
      return static_cast<size_t>(
          std::to_chars(out, end, (seconds * 1'000'000'000 + nanos) / 1'000'000).ptr - out);
    case TimeFormat::kLocalNano:
    case TimeFormat::kLocalSeconds:
      // The offset is looked up for this very instant, since a zone's offset can change over the
      // year.
      return base::FormatRFC3339To(out, seconds, nanos, zone.Lookup(seconds).offset,
                                   format == TimeFormat::kLocalNano);
    case TimeFormat::kUTCNano:
    case TimeFormat::kUTCSeconds:
      return base::FormatRFC3339To(out, seconds, nanos, 0, format == TimeFormat::kUTCNano);
  }
  // Reached only if `format` holds none of the enumerators; the body is then empty.
  return 0;
}

// These two hand back the task they start rather than await it: a frame less each.
base::Task<std::error_code> SendBody(httpserver::ResponseWriter& w, httpserver::Request& r,
                                     std::string_view body) {
  // Set before the write, because headers precede the body in the response.
  w.Header().Set("Access-Control-Allow-Origin", "*");
  return w.Write(body);
}

base::Task<bool> Middleware(httpserver::ResponseWriter& w, httpserver::Request& r) {
  return utils::Gate(w, r, authUser, authPassword);
}

base::Task<void> TimeEndpoint::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!co_await Middleware(w, r)) co_return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Lives in the coroutine frame, so the view passed to SendBody stays valid while the write is
  // suspended.
  char body[kMaxTimeBodyBytes];
  size_t length = FormatTimeBody(body, format_, now.tv_sec, static_cast<int32_t>(now.tv_nsec),
                                 base::LocalZone());
  co_await SendBody(w, r, std::string_view(body, length));
}

}  // namespace app
