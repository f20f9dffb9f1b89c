#include "fileserver/multipart.h"

#include <sys/random.h>

#include <cerrno>

namespace fileserver {
namespace {

// The body for two ranges, every line ending in CR LF:
//
//   --<boundary>\r\n
//   Content-Range: bytes 0-1/1000\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   \r\n
//   <bytes 0-1 of the file>\r\n
//   --<boundary>\r\n
//   Content-Range: bytes 3-4/1000\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   \r\n
//   <bytes 3-4 of the file>\r\n
//   --<boundary>--\r\n
//
// The CR LF after a part's bytes belongs to the next delimiter (RFC 2046 5.1.1).
std::string partHeader(std::string_view boundary, bool first, const ByteRange& range,
                       std::string_view contentType, int64_t size) {
  std::string out;
  if (!first) out += "\r\n";
  out.append("--").append(boundary).append("\r\n");
  out.append("Content-Range: ").append(range.ContentRange(size)).append("\r\n");
  out.append("Content-Type: ").append(contentType).append("\r\n");
  out.append("\r\n");
  return out;
}

std::string closingDelimiter(std::string_view boundary) {
  std::string out = "\r\n--";
  out.append(boundary).append("--\r\n");
  return out;
}

}  // namespace

std::optional<std::string> MakeBoundary() {
  unsigned char random[kBoundaryRandomBytes];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(kBoundaryLength);
  for (unsigned char b : random) {
    boundary += kHex[b >> 4];
    boundary += kHex[b & 15];
  }
  return boundary;
}

int64_t MultipartLength(const std::vector<ByteRange>& ranges, std::string_view contentType,
                        int64_t size) {
  // Framing built with a stand-in boundary has the real framing's length.
  const std::string standIn(kBoundaryLength, '-');
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    total += static_cast<int64_t>(partHeader(standIn, i == 0, ranges[i], contentType, size).size());
    total += ranges[i].length;
  }
  total += static_cast<int64_t>(closingDelimiter(standIn).size());
  return total;
}

base::Task<std::error_code> WriteMultipart(httpserver::ResponseWriter& w, int fd,
                                                const std::vector<ByteRange>& ranges,
                                                std::string_view boundary,
                                                std::string_view contentType, int64_t size) {
  // Framing lives in a named local while it is written: the writer may suspend.
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string header = partHeader(boundary, i == 0, ranges[i], contentType, size);
    if (auto ec = co_await w.Write(header)) co_return ec;
    if (auto ec = co_await w.SendFile(fd, ranges[i].start, ranges[i].length)) co_return ec;
  }
  const std::string closing = closingDelimiter(boundary);
  co_return co_await w.Write(closing);
}

}  // namespace fileserver
