#include "fileserver/content.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "fileserver/multipart.h"
#include "fileserver/preconditions.h"
#include "fileserver/range.h"
#include "httpserver/slice.h"
#include "mediatype/mediatype.h"
#include "utils/gzip.h"
#include "utils/gzip_member.h"
#include "utils/gzip_stream.h"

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

// Reads all `size` bytes of `fd` into `out`. False when a read fails or the file ends
// early; the streamed copy then meets the same trouble and answers as it always does.
bool readWhole(int fd, int64_t size, std::string& out) {
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Whether `path` still names the file that `key` describes.
bool unchanged(std::string_view path, const FileKey& key) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && FileKey::Of(st) == key;
}

// Whether the open file still is as `key` describes it.
bool stayed(int fd, const FileKey& key) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && FileKey::Of(st) == key;
}

// The fields that follow the content type on every file answer, then the status.
void finishHead(httpserver::ResponseWriter& w, int status, int64_t length) {
  httpserver::HeaderMap& header = w.Header();
  header.Set("Accept-Ranges", "bytes");
  // A coding set by an outer handler changes the length; the framing is left to it.
  if (header.Get("Content-Encoding").empty()) {
    std::string text;
    base::AppendDecimal(text, length);
    header.Set("Content-Length", text);
  }
  w.WriteHeader(status);
}

base::Task<void> sendKept(httpserver::ResponseWriter& w, const KeptBody& kept,
                          utils::CompressingWriter* compressing) {
  // A failed write means the client has gone; the answer is simply left short.
  if (compressing != nullptr) {
    co_await compressing->WriteMember(kept.body);
  } else if (!kept.body.empty()) {
    co_await w.WriteLast(kept.body);
  }
}

// The memory a whole body takes while it is made: the file's bytes, and for a gzip body
// the compressor's worst case and the exact copy it is cut down to.
size_t fillPeakBytes(int64_t size, bool compressing) {
  const size_t bytes = static_cast<size_t>(size);
  return compressing ? bytes + 2 * utils::MemberBound(bytes) : bytes;
}

// The whole file read at once, and compressed in one call for a gzip answer, so that a
// body from memory and one made afresh are the same bytes. Null when a read fails or the
// file ends early; the streamed copy then meets the same trouble and gives the answer up.
std::shared_ptr<KeptBody> makeBody(int fd, const FileInfo& info, std::string_view type,
                                   const FileKey& key, bool compressing) {
  auto kept = std::make_shared<KeptBody>();
  std::string uncompressed;
  std::string& bytes = compressing ? uncompressed : kept->body;
  if (!readWhole(fd, info.size, bytes) ||
      (compressing && !utils::CompressMember(bytes, utils::kDefaultCompressionLevel, kept->body))) {
    return nullptr;
  }
  kept->key = key;
  kept->contentType = type;
  // Not from the answer's fields: those went out with the status already.
  kept->lastModified = LastModifiedText(info.modtime);
  return kept;
}

// Makes the body under `ticket`. The key is looked at again after the slow work, so that
// a change meanwhile is never frozen in: the body is kept when the path still names the
// file as it was, and shared with other requests while it lives when the open file
// stayed as it was. One synchronous step: a request of this worker never finds it half
// made.
std::shared_ptr<const KeptBody> fill(FillTable::Ticket ticket, int fd, const FileInfo& info,
                                     std::string_view type, const Keeping& keeping, BodyKind kind,
                                     bool mayKeep) {
  std::shared_ptr<KeptBody> kept = makeBody(fd, info, type, keeping.key, kind == BodyKind::kGzip);
  if (!kept) return nullptr;
  const bool same = stayed(fd, keeping.key);
  if (mayKeep && same && unchanged(keeping.path, keeping.key) &&
      keeping.cache.Keep(keeping.path, kind, kept)) {
    return kept;  // the cache counts it now; the ticket gives its budget back
  }
  ticket.Done(kept, FileCache::BodyCost(*kept), same);
  return kept;
}

// The body that `keeping` found in the cache under this key and type, if any.
std::shared_ptr<const KeptBody> findKept(const Keeping& keeping, BodyKind kind,
                                         std::string_view type) {
  if (keeping.path.empty()) return nullptr;
  std::shared_ptr<const KeptBody> kept = keeping.cache.Find(keeping.path, kind);
  if (kept && kept->key == keeping.key && kept->contentType == type) return kept;
  return nullptr;
}

// Steps aside until this connection's next turn.
struct NextTurn {
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) const { httpserver::CurrentSlice()->Yield(h); }
  void await_resume() const {}
};

// The whole body of the file: shared with the requests that want the same one, made
// afresh within the budget, or null when it is to be streamed from the file.
base::Task<std::shared_ptr<const KeptBody>> wholeBody(int fd, const FileInfo& info,
                                                      std::string_view type, const Keeping& keeping,
                                                      BodyKind kind, bool settled, bool mayKeep) {
  const size_t peak = fillPeakBytes(info.size, kind == BodyKind::kGzip);
  uint64_t waitedFor = 0;
  for (;;) {
    FillTable::Claim claim =
        keeping.fills.Begin(keeping.key, kind, type, peak, settled, waitedFor == 0);
    switch (claim.verdict) {
      case FillTable::Verdict::kShare:
        co_return std::move(claim.body);
      case FillTable::Verdict::kMake:
        co_return fill(std::move(claim.ticket), fd, info, type, keeping, kind, mayKeep);
      case FillTable::Verdict::kStream:
        co_return nullptr;
      case FillTable::Verdict::kWait:
        break;
    }
    // Another worker is making it, in one step of its own: this connection lets the
    // others of its worker go on meanwhile, and looks again at its next turn. It waits
    // for that one fill only; what comes of it is either to be had or not.
    if (httpserver::CurrentSlice() == nullptr) co_return nullptr;
    if (waitedFor != 0 && claim.fill != waitedFor) co_return nullptr;
    waitedFor = claim.fill;
    co_await NextTurn{};
    if (auto kept = findKept(keeping, kind, type)) co_return kept;
  }
}

// The whole of a regular file that fits the limits: in memory, sent in one piece, and
// kept when the file was settled before the read and unchanged after it. Without room
// for it among the bodies outside the cache it is streamed as a larger file is (a gzip
// answer's bytes then differ, not what they decode to).
base::Task<void> sendWhole(httpserver::ResponseWriter& w, int fd, const FileInfo& info,
                           std::string_view type, const Keeping& keeping,
                           utils::CompressingWriter* compressing) {
  const CacheLimits& limits = keeping.cache.Limits();
  const int64_t limit = compressing ? limits.maxWholeFileBytes : limits.maxPlainFileBytes;
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  const bool settled = SettledAt(keeping.key, readAt, limits.racyWindowNanos);
  const bool mayKeep = !keeping.path.empty() && settled;
  std::shared_ptr<const KeptBody> body;
  // Plain bytes are the same however they go out: a file that will not be kept is sent
  // straight from the file as ever.
  if (S_ISREG(keeping.key.mode) && info.size <= limit && (compressing || mayKeep)) {
    const BodyKind kind = compressing ? BodyKind::kGzip : BodyKind::kPlain;
    body = co_await wholeBody(fd, info, type, keeping, kind, settled, mayKeep);
  }
  if (body) {
    co_await sendKept(w, *body, compressing);
  } else if (info.size > 0) {
    co_await w.SendFile(fd, 0, info.size);
  }
}

}  // namespace

void SetLastModified(httpserver::ResponseWriter& w, ModTime modtime) {
  if (modtime.Unspecified()) return;
  char date[base::kMaxTimeTextBytes];
  w.Header().Set("Last-Modified", std::string_view(date, base::FormatHTTPDateTo(date, modtime.seconds)));
}

std::string LastModifiedText(ModTime modtime) {
  if (modtime.Unspecified()) return {};
  char date[base::kMaxTimeTextBytes];
  return std::string(date, base::FormatHTTPDateTo(date, modtime.seconds));
}

ModTime ModTimeOf(const FileKey& key) { return {key.modified.tv_sec, key.modified.tv_nsec}; }

base::Task<void> ServeContent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                              int fd, const FileInfo& info, const Keeping& keeping,
                              utils::CompressingWriter* compressing) {
  // Set first, so that every answer below (errors included) carries it.
  SetLastModified(w, info.modtime);

  Preconditions preconditions = CheckPreconditions(w, r, info.modtime);
  if (preconditions.done) co_return;

  std::string presetType;
  std::optional<std::string_view> type = co_await contentType(w, fd, info.baseName, presetType);
  if (!type) co_return;

  std::optional<BodyPlan> plan = co_await planBody(w, preconditions.range, info.size, *type);
  if (!plan) co_return;

  finishHead(w, plan->status, plan->length);
  if (r.method == "HEAD") co_return;

  // A failed write means the client has gone; the answer is simply left short.
  if (plan->ranges.size() > 1) {
    co_await WriteMultipart(w, fd, plan->ranges, plan->boundary, *type, info.size);
  } else if (plan->ranges.size() == 1) {
    co_await w.SendFile(fd, plan->ranges[0].start, plan->length);
  } else {
    // A type set before this handler is not the file's own: such an answer is not kept.
    Keeping whole = keeping;
    if (!presetType.empty()) whole.path = {};
    co_await sendWhole(w, fd, info, *type, whole, compressing);
  }
}

base::Task<void> ServeKept(httpserver::ResponseWriter& w, const httpserver::Request& r,
                           const KeptBody& kept, utils::CompressingWriter* compressing) {
  if (!kept.lastModified.empty()) w.Header().Set("Last-Modified", kept.lastModified);
  if (CheckPreconditions(w, r, ModTimeOf(kept.key)).done) co_return;
  w.Header().Set("Content-Type", kept.contentType);
  finishHead(w, 200, static_cast<int64_t>(kept.key.size));
  if (r.method == "HEAD") co_return;
  co_await sendKept(w, kept, compressing);
}

}  // namespace fileserver
