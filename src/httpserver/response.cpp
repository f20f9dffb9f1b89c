#include "httpserver/response.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <vector>

#include "base/timefmt.h"
#include "httpserver/parser.h"
#include "mediatype/mediatype.h"

namespace httpserver {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The Date field changes once a second; each thread keeps the last one it formatted.
std::string_view dateText(int64_t now) {
  thread_local int64_t cachedSecond = -1;
  thread_local std::string cached;
  if (now != cachedSecond) {
    cached.clear();
    base::AppendHTTPDate(cached, now);
    cachedSecond = now;
  }
  return cached;
}

void appendDecimal(std::string& out, int64_t v) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, res.ptr);
}

// A field value may not break the header block: CR and LF become spaces.
void appendValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  appendValue(out, value);
  out.append(kCRLF);
}

struct ChunkHeader {
  std::array<char, 20> text;
  size_t size;
};

ChunkHeader chunkHeader(size_t n) {
  ChunkHeader h;
  auto res = std::to_chars(h.text.data(), h.text.data() + 16, n, 16);
  res.ptr[0] = '\r';
  res.ptr[1] = '\n';
  h.size = static_cast<size_t>(res.ptr + 2 - h.text.data());
  return h;
}

iovec piece(std::string_view s) {
  return {const_cast<char*>(s.data()), s.size()};
}

}  // namespace

int64_t Transport::Now() const { return static_cast<int64_t>(std::time(nullptr)); }

Response::Response(Transport& transport, const Request& request)
    : transport_(transport), request_(request), isHead_(request.method == "HEAD") {}

HeaderMap& Response::Header() { return headerFixed_ ? late_ : header_; }

void Response::WriteHeader(int status) {
  if (headerFixed_) return;
  status_ = status;
  headerFixed_ = true;
  std::string_view cl = header_.Get("Content-Length");
  int64_t v = 0;
  if (!cl.empty() && ParseDecimal(cl, v)) {
    declaredLength_ = v;
  } else if (!cl.empty()) {
    header_.Del("Content-Length");  // a length we cannot read would mis-frame the body
  }
}

std::string Response::headerBlock(bool finished, std::string_view upcoming) {
  const int status = Status();
  const bool bodyAllowed = BodyAllowedForStatus(status);
  const bool handlerTE = header_.Has("Transfer-Encoding");
  const bool handlerCT = header_.Has("Content-Type");

  std::string out;
  out.reserve(256);
  out.append(request_.AtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendDecimal(out, status);
  out.push_back(' ');
  out.append(StatusText(status)).append(kCRLF);

  std::vector<HeaderMap::Field> fields(header_.Fields().begin(), header_.Fields().end());
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& f : fields) {
    // A name that is no token could smuggle a field of its own; it is dropped.
    if (IsToken(f.first)) appendField(out, f.first, f.second);
  }

  if (!header_.Has("Date")) appendField(out, "Date", dateText(transport_.Now()));

  bool knownLength = declaredLength_ >= 0;
  if (finished && declaredLength_ < 0 && !handlerTE && bodyAllowed && (!isHead_ || written_ > 0)) {
    out.append("Content-Length: ");
    appendDecimal(out, written_);
    out.append(kCRLF);
    knownLength = true;
  }
  if (bodyAllowed && !handlerCT && header_.Get("Content-Encoding").empty() && !handlerTE &&
      written_ > 0) {
    std::string sample = buffer_.substr(0, mediatype::kSniffLength);
    sample.append(upcoming.substr(0, mediatype::kSniffLength - sample.size()));
    appendField(out, "Content-Type", mediatype::DetectContentType(sample));
  }

  chunked_ = !knownLength && bodyAllowed && !isHead_ && !handlerTE;
  if (chunked_ && !request_.AtLeast(1, 1)) {
    chunked_ = false;
    closeAfter_ = true;  // HTTP/1.0: the body ends when the connection does
  }
  // A handler may ask for the connection to close by setting the field itself.
  const bool handlerClose = EqualFold(header_.Get("Connection"), "close");
  if (handlerClose) closeAfter_ = true;
  if (request_.AtLeast(1, 1)) {
    if (request_.closeRequested) closeAfter_ = true;
    if (closeAfter_ && !handlerClose) out.append("Connection: close\r\n");
  } else if (!closeAfter_ && request_.keepAliveRequested && (knownLength || !bodyAllowed)) {
    out.append("Connection: keep-alive\r\n");
  } else {
    closeAfter_ = true;
  }
  if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
  out.append(kCRLF);
  return out;
}

// Fixes everything the header block depends on and sends it with the buffered body.
asio::awaitable<std::error_code> Response::startBody(bool finished, std::string_view upcoming) {
  if (!headerFixed_) WriteHeader(200);
  if (!co_await transport_.DiscardBody()) closeAfter_ = true;
  std::string head = headerBlock(finished, upcoming);
  headerSent_ = true;
  if (isHead_ || !BodyAllowedForStatus(Status())) buffer_.clear();
  std::string pending = std::move(buffer_);
  buffer_ = std::move(head);
  if (!pending.empty()) {
    if (chunked_) {
      ChunkHeader h = chunkHeader(pending.size());
      buffer_.append(h.text.data(), h.size);
      buffer_.append(pending).append(kCRLF);
    } else {
      buffer_.append(pending);
    }
  }
  co_return std::error_code{};
}

bool Response::limitWrite(std::string_view& data, int64_t length) {
  if (declaredLength_ < 0) return true;
  int64_t room = declaredLength_ - (written_ - length);
  if (length <= room) return true;
  data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
  return false;
}

asio::awaitable<std::error_code> Response::Write(std::string_view data) {
  if (failed_) co_return std::make_error_code(std::errc::broken_pipe);
  if (!headerFixed_) WriteHeader(200);
  if (!BodyAllowedForStatus(Status())) {
    co_return std::make_error_code(std::errc::operation_not_permitted);
  }
  written_ += static_cast<int64_t>(data.size());
  bool withinLength = limitWrite(data, static_cast<int64_t>(data.size()));
  if (!headerSent_) {
    if (buffer_.size() + data.size() <= kBodyBufferBytes) {
      buffer_.append(data);
      co_return withinLength ? std::error_code{} : std::make_error_code(std::errc::message_size);
    }
    if (auto ec = co_await startBody(false, data)) co_return ec;
  }
  if (!isHead_) {
    if (auto ec = co_await emit(data)) co_return ec;
  }
  co_return withinLength ? std::error_code{} : std::make_error_code(std::errc::message_size);
}

asio::awaitable<std::error_code> Response::emit(std::string_view data) {
  if (data.empty()) co_return std::error_code{};
  size_t framed = data.size() + (chunked_ ? 24 : 0);
  if (buffer_.size() + framed <= kOutBufferBytes) {
    if (chunked_) {
      ChunkHeader h = chunkHeader(data.size());
      buffer_.append(h.text.data(), h.size);
    }
    buffer_.append(data);
    if (chunked_) buffer_.append(kCRLF);
    co_return std::error_code{};
  }
  co_return co_await flush(data, false);
}

// Sends the gathered bytes followed by `tail` (framed as one chunk when chunked).
asio::awaitable<std::error_code> Response::flush(std::string_view tail, bool more) {
  std::array<iovec, 4> pieces;
  size_t n = 0;
  if (!buffer_.empty()) pieces[n++] = piece(buffer_);
  ChunkHeader h;
  if (!tail.empty()) {
    if (chunked_) {
      h = chunkHeader(tail.size());
      pieces[n++] = piece(std::string_view(h.text.data(), h.size));
    }
    pieces[n++] = piece(tail);
    if (chunked_) pieces[n++] = piece(kCRLF);
  }
  if (n == 0) co_return std::error_code{};
  auto ec = co_await transport_.SendAll(std::span<const iovec>(pieces.data(), n), more);
  buffer_.clear();
  if (ec) failed_ = true;
  co_return ec;
}

asio::awaitable<std::error_code> Response::SendFile(int fd, int64_t offset, int64_t length) {
  if (failed_) co_return std::make_error_code(std::errc::broken_pipe);
  if (!headerFixed_) WriteHeader(200);
  if (!BodyAllowedForStatus(Status())) {
    co_return std::make_error_code(std::errc::operation_not_permitted);
  }
  if (length <= 0) co_return std::error_code{};
  written_ += length;
  std::string_view none;
  if (!limitWrite(none, length)) co_return std::make_error_code(std::errc::message_size);
  if (!headerSent_) {
    if (auto ec = co_await startBody(false, {})) co_return ec;
  }
  if (isHead_) co_return std::error_code{};
  if (chunked_) {
    ChunkHeader h = chunkHeader(static_cast<size_t>(length));
    buffer_.append(h.text.data(), h.size);
  }
  if (auto ec = co_await flush({}, true)) co_return ec;
  if (auto ec = co_await transport_.SendFile(fd, offset, length)) {
    failed_ = true;
    co_return ec;
  }
  if (chunked_) buffer_.append(kCRLF);
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Response::Finish() {
  if (failed_) co_return std::make_error_code(std::errc::broken_pipe);
  if (!headerSent_) {
    if (auto ec = co_await startBody(true, {})) co_return ec;
  }
  if (chunked_) buffer_.append(kLastChunk);
  // A body shorter than the length announced leaves the client waiting for the rest.
  if (declaredLength_ >= 0 && written_ < declaredLength_ && !isHead_ &&
      BodyAllowedForStatus(Status())) {
    closeAfter_ = true;
  }
  co_return co_await flush({}, false);
}

}  // namespace httpserver
