#include "fileserver/content.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "fileserver/multipart.h"
#include "fileserver/preconditions.h"
#include "fileserver/range.h"
#include "mediatype/mediatype.h"

namespace fileserver {
namespace {

// What goes out after the header block: the whole file (no ranges), one range, or a
// multipart body of several.
struct BodyPlan {
  int status = 200;
  int64_t length = 0;
  std::vector<ByteRange> ranges;
  std::string boundary;  // only for several ranges
};

// The extension that picks the type: from the last '.' of the base name, dot included.
std::string_view extensionOf(std::string_view baseName) {
  size_t dot = baseName.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : baseName.substr(dot);
}

// Sniffs the first bytes. Reading with pread leaves nothing to seek back; a descriptor
// that cannot be positioned (a FIFO) is the one that "cannot seek", and gives nullopt.
// Other read failures just end the sample early; the copy will meet them again.
std::optional<std::string_view> sniffType(int fd) {
  char sample[mediatype::kSniffLength];
  size_t got = 0;
  while (got < sizeof sample) {
    ssize_t n = ::pread(fd, sample + got, sizeof sample - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) return std::nullopt;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return mediatype::DetectContentType(std::string_view(sample, got));
}

// The type already set on the answer (copied to `preset`, which the result then views),
// else by extension, else by sniffing. Writes the 500 answer and gives nullopt when
// sniffing is impossible.
base::Task<std::optional<std::string_view>> contentType(httpserver::ResponseWriter& w, int fd,
                                                        std::string_view baseName,
                                                        std::string& preset) {
  if (w.Header().Has("Content-Type")) {
    preset = w.Header().Get("Content-Type");
    co_return std::string_view(preset);
  }
  std::string_view type = mediatype::TypeByExtension(extensionOf(baseName));
  if (type.empty()) {
    auto sniffed = sniffType(fd);
    if (!sniffed) {
      co_await httpserver::Error(w, "seeker can't seek", 500);
      co_return std::nullopt;
    }
    type = *sniffed;
  }
  w.Header().Set("Content-Type", type);
  co_return type;
}

// Turns the effective Range text into what is sent. Writes the 416 (or 500) answer
// itself and gives nullopt when the request ends here.
base::Task<std::optional<BodyPlan>> planBody(httpserver::ResponseWriter& w,
                                                  std::string_view rangeText, int64_t size,
                                                  std::string_view contentType) {
  ParsedRanges parsed = ParseRange(rangeText, size);
  if (parsed.error != RangeError::kNone) {
    // RFC 7233 4.2: an unsatisfiable range names the current length.
    if (parsed.error == RangeError::kNoOverlap) {
      std::string unsatisfied = "bytes */";
      base::AppendDecimal(unsatisfied, size);
      w.Header().Set("Content-Range", unsatisfied);
    }
    co_await httpserver::Error(w, RangeErrorText(parsed.error), 416);
    co_return std::nullopt;
  }

  // Ranges adding up to more than the file are not worth a partial answer (RFC 7233
  // 6.1); the comparison is arranged so the sum cannot overflow.
  int64_t total = 0;
  for (const ByteRange& range : parsed.ranges) {
    if (range.length > size - total) {
      parsed.ranges.clear();
      break;
    }
    total += range.length;
  }

  BodyPlan plan;
  switch (parsed.ranges.size()) {
    case 0:
      plan.length = size;
      break;
    case 1:
      plan.status = 206;
      plan.length = parsed.ranges[0].length;
      w.Header().Set("Content-Range", parsed.ranges[0].ContentRange(size));
      break;
    default: {
      auto boundary = MakeBoundary();
      if (!boundary) {
        co_await httpserver::Error(w, "500 Internal Server Error", 500);
        co_return std::nullopt;
      }
      plan.status = 206;
      plan.length = MultipartLength(parsed.ranges, contentType, size);
      plan.boundary = std::move(*boundary);
      w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
      break;
    }
  }
  plan.ranges = std::move(parsed.ranges);
  co_return plan;
}

}  // namespace

void SetLastModified(httpserver::ResponseWriter& w, ModTime modtime) {
  if (modtime.Unspecified()) return;
  char date[base::kMaxTimeTextBytes];
  w.Header().Set("Last-Modified", std::string_view(date, base::FormatHTTPDateTo(date, modtime.seconds)));
}

base::Task<void> ServeContent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                   int fd, const FileInfo& info) {
  // Set first, so that every answer below (errors included) carries it.
  SetLastModified(w, info.modtime);

  Preconditions preconditions = CheckPreconditions(w, r, info.modtime);
  if (preconditions.done) co_return;

  std::string presetType;
  std::optional<std::string_view> type = co_await contentType(w, fd, info.baseName, presetType);
  if (!type) co_return;

  std::optional<BodyPlan> plan = co_await planBody(w, preconditions.range, info.size, *type);
  if (!plan) co_return;

  httpserver::HeaderMap& header = w.Header();
  header.Set("Accept-Ranges", "bytes");
  // A coding set by an outer handler changes the length; the framing is left to it.
  if (header.Get("Content-Encoding").empty()) {
    std::string length;
    base::AppendDecimal(length, plan->length);
    header.Set("Content-Length", length);
  }
  w.WriteHeader(plan->status);
  if (r.method == "HEAD") co_return;

  // A failed write means the client has gone; the answer is simply left short.
  if (plan->ranges.size() > 1) {
    co_await WriteMultipart(w, fd, plan->ranges, plan->boundary, *type, info.size);
  } else if (plan->length > 0) {
    int64_t offset = plan->ranges.empty() ? 0 : plan->ranges[0].start;
    co_await w.SendFile(fd, offset, plan->length);
  }
}

}  // namespace fileserver
