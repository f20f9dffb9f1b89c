#include "httpserver/response.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "httpserver/connection.h"
#include "httpserver/parser.h"
#include "httpserver/slice.h"
#include "mediatype/mediatype.h"

namespace httpserver {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The Date field changes once a second; each thread keeps the last one it formatted, in
// place: a thread_local with a destructor could end the process (see base/thread_exit.h).
std::string_view dateText(int64_t now) {
  thread_local int64_t cachedSecond = -1;
  thread_local char cached[base::kMaxTimeTextBytes];
  thread_local size_t cachedLength = 0;
  if (now != cachedSecond) {
    cachedLength = base::FormatHTTPDateTo(cached, now);
    cachedSecond = now;
  }
  return {cached, cachedLength};
}

// A field value may not break the header block: CR and LF become spaces.
void appendValue(std::string& out, std::string_view v) {
  auto breaksLine = [](char c) { return c == '\r' || c == '\n'; };
  if (std::none_of(v.begin(), v.end(), breaksLine)) {
    out.append(v);
    return;
  }
  size_t start = out.size();
  out.append(v);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), breaksLine, ' ');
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

iovec piece(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

}  // namespace

int64_t Transport::Now() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

Response::Response(Transport& transport, const Request& request)
    : transport_(transport), request_(request), isHead_(request.method == "HEAD") {}

void Response::Reset() {
  header_.Clear();
  late_.Clear();
  buffer_.clear();
  status_ = 0;
  headerFixed_ = headerSent_ = chunked_ = closeAfter_ = failed_ = aborted_ = bodyEnded_ = false;
  isHead_ = request_.method == "HEAD";
  declaredLength_ = -1;
  written_ = 0;
}

size_t Response::HeldBytes() const {
  return header_.HeldBytes() + late_.HeldBytes() + buffer_.capacity() + head_.capacity();
}

void Response::Release() {
  header_.Release();
  late_.Release();
  std::string().swap(buffer_);
  std::string().swap(head_);
}

HeaderMap& Response::Header() { return headerFixed_ ? late_ : header_; }

void Response::WriteHeader(int status) {
  if (headerFixed_) return;
  status_ = status;
  headerFixed_ = true;
  std::string_view cl = header_.Get("Content-Length");
  int64_t v = 0;
  if (!cl.empty() && base::ParseDecimal(cl, v) == std::errc{}) {
    declaredLength_ = v;
  } else if (!cl.empty()) {
    header_.Del("Content-Length");  // a length we cannot read would mis-frame the body
  }
}

void Response::appendHeaderBlock(std::string& out, bool finished, std::string_view upcoming) {
  const int status = Status();
  const bool bodyAllowed = BodyAllowedForStatus(status);
  const bool handlerTE = header_.Has("Transfer-Encoding");
  const bool handlerCT = header_.Has("Content-Type");

  out.append(request_.AtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  base::AppendDecimal(out, status);
  out.push_back(' ');
  out.append(StatusText(status)).append(kCRLF);

  // Handlers set a handful of fields; only an unusual answer needs the heap to sort them.
  constexpr size_t kInlineFields = 32;
  // Left unset: only the first `count` are made, by the copy (zeroing all 32 cost more
  // than the rest of this loop).
  alignas(HeaderMap::Field) unsigned char inlineBytes[kInlineFields * sizeof(HeaderMap::Field)];
  std::vector<HeaderMap::Field> manyFields;
  const auto range = header_.Fields();
  const size_t count = range.size();
  HeaderMap::Field* fields = nullptr;
  if (count > kInlineFields) {
    manyFields.assign(range.begin(), range.end());
    fields = manyFields.data();
  } else {
    fields = std::uninitialized_copy(range.begin(), range.end(),
                                     reinterpret_cast<HeaderMap::Field*>(inlineBytes)) - count;
  }
  // Insertion sort: stable, in place, and quick for a handful; std::stable_sort would
  // borrow a buffer from the heap.
  for (size_t i = 1; i < count; ++i) {
    HeaderMap::Field f = fields[i];
    size_t j = i;
    for (; j > 0 && f.first < fields[j - 1].first; --j) fields[j] = fields[j - 1];
    fields[j] = f;
  }
  for (size_t i = 0; i < count; ++i) {
    // A name that is no token could smuggle a field of its own; it is dropped.
    if (IsToken(fields[i].first)) appendField(out, fields[i].first, fields[i].second);
  }

  if (!header_.Has("Date")) appendField(out, "Date", dateText(transport_.Now()));

  bool knownLength = declaredLength_ >= 0;
  if (finished && declaredLength_ < 0 && !handlerTE && bodyAllowed && (!isHead_ || written_ > 0)) {
    out.append("Content-Length: ");
    base::AppendDecimal(out, written_);
    out.append(kCRLF);
    knownLength = true;
  }
  if (bodyAllowed && !handlerCT && header_.Get("Content-Encoding").empty() && !handlerTE &&
      written_ > 0) {
    std::string_view sample = std::string_view(buffer_).substr(0, mediatype::kSniffLength);
    char joined[mediatype::kSniffLength];
    if (sample.size() < mediatype::kSniffLength && !upcoming.empty()) {
      // The first bytes are split between the buffer and the write that overflowed it.
      size_t more = std::min(upcoming.size(), mediatype::kSniffLength - sample.size());
      std::memcpy(joined, sample.data(), sample.size());
      std::memcpy(joined + sample.size(), upcoming.data(), more);
      sample = std::string_view(joined, sample.size() + more);
    }
    appendField(out, "Content-Type", mediatype::DetectContentType(sample));
  }

  chunked_ = !knownLength && bodyAllowed && !isHead_ && !handlerTE;
  if (chunked_ && !request_.AtLeast(1, 1)) {
    chunked_ = false;
    closeAfter_ = true;  // HTTP/1.0: the body ends when the connection does
  }
  // A body in a transfer coding of the handler's own has no length the client could
  // read; only the close ends it (RFC 9112 6.3).
  if (handlerTE && !knownLength && bodyAllowed && !isHead_) closeAfter_ = true;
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
}

// Fixes everything the header block depends on and sends it with the buffered body.
base::Task<std::error_code> Response::startBody(bool finished, std::string_view upcoming) {
  if (!headerFixed_) WriteHeader(200);
  if (!transport_.BodyRead()) closeAfter_ = true;
  head_.clear();
  appendHeaderBlock(head_, finished, upcoming);
  headerSent_ = true;
  if (isHead_ || !BodyAllowedForStatus(Status())) buffer_.clear();
  if (!buffer_.empty()) {
    if (chunked_) {
      ChunkHeader h = chunkHeader(buffer_.size());
      head_.append(h.text.data(), h.size);
      head_.append(buffer_).append(kCRLF);
    } else {
      head_.append(buffer_);
    }
  }
  // The gathered head and body become the buffer; both strings keep their room.
  buffer_.swap(head_);
  head_.clear();
  co_return std::error_code{};
}

bool Response::limitWrite(std::string_view& data, int64_t length) {
  if (declaredLength_ < 0) return true;
  int64_t room = declaredLength_ - (written_ - length);
  if (length <= room) return true;
  data = data.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
  return false;
}

base::Task<std::error_code> Response::Write(std::string_view data) {
  if (failed_ || aborted_ || bodyEnded_) co_return std::make_error_code(std::errc::broken_pipe);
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
  co_await Pace{};
  co_return withinLength ? std::error_code{} : std::make_error_code(std::errc::message_size);
}

base::Task<std::error_code> Response::emit(std::string_view data) {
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
base::Task<std::error_code> Response::flush(std::string_view tail, bool more) {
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

base::Task<std::error_code> Response::SendFile(int fd, int64_t offset, int64_t length) {
  if (failed_ || aborted_) co_return std::make_error_code(std::errc::broken_pipe);
  if (!headerFixed_) WriteHeader(200);
  if (!BodyAllowedForStatus(Status())) {
    co_return std::make_error_code(std::errc::operation_not_permitted);
  }
  if (length <= 0) co_return std::error_code{};
  // Like Write: bytes past a declared Content-Length are cut, never sent.
  const int64_t room =
      declaredLength_ < 0 ? length : std::max<int64_t>(declaredLength_ - written_, 0);
  const int64_t sending = std::min(length, room);
  const std::error_code result =
      sending < length ? std::make_error_code(std::errc::message_size) : std::error_code{};
  written_ += length;
  if (!headerSent_) {
    if (auto ec = co_await startBody(false, {})) co_return ec;
  }
  if (isHead_ || sending == 0) co_return result;
  if (chunked_) {
    ChunkHeader h = chunkHeader(static_cast<size_t>(sending));
    buffer_.append(h.text.data(), h.size);
  }
  if (auto ec = co_await flush({}, true)) co_return ec;
  if (auto ec = co_await transport_.SendFile(fd, offset, sending)) {
    failed_ = true;
    co_return ec;
  }
  if (chunked_) buffer_.append(kCRLF);
  co_return result;
}

// A body that outgrows the buffer goes out straight from the caller's memory, with the
// header block and the end of the body in the same sends: no copy of it, and a single
// send when it is at most a slice. The framing is what Write would have chosen.
base::Task<std::error_code> Response::WriteLast(std::string_view data) {
  if (failed_ || aborted_ || bodyEnded_ || headerSent_ ||
      buffer_.size() + data.size() <= kBodyBufferBytes) {
    co_return co_await Write(data);
  }
  if (!headerFixed_) WriteHeader(200);
  if (!BodyAllowedForStatus(Status())) {
    co_return std::make_error_code(std::errc::operation_not_permitted);
  }
  written_ += static_cast<int64_t>(data.size());
  const bool withinLength = limitWrite(data, static_cast<int64_t>(data.size()));
  const std::error_code result =
      withinLength ? std::error_code{} : std::make_error_code(std::errc::message_size);
  if (auto ec = co_await startBody(false, data)) co_return ec;
  if (isHead_) co_return result;
  constexpr std::string_view kEndOfChunks = "\r\n0\r\n\r\n";  // the chunk's CRLF, the last chunk
  if (chunked_) {
    ChunkHeader h = chunkHeader(data.size());
    buffer_.append(h.text.data(), h.size);
  }
  bodyEnded_ = true;
  // At most a slice of the body per send, so that a long one shares its worker as a
  // sent file does; the first send carries the header block too.
  std::string_view rest = data;
  bool first = true;
  while (first || !rest.empty()) {
    std::string_view part = rest.substr(0, static_cast<size_t>(kSliceBytes));
    rest.remove_prefix(part.size());
    std::array<iovec, 3> pieces;
    size_t n = 0;
    if (first) pieces[n++] = piece(buffer_);
    if (!part.empty()) pieces[n++] = piece(part);
    if (rest.empty() && chunked_) pieces[n++] = piece(kEndOfChunks);
    auto ec = co_await transport_.SendAll(std::span<const iovec>(pieces.data(), n),
                                          !rest.empty() || closeAfter_);
    if (first) buffer_.clear();
    first = false;
    if (ec) {
      failed_ = true;
      co_return ec;
    }
    co_await Pace{};
  }
  co_return result;
}

void Response::Abort() { aborted_ = true; }

// The header block and what the body had so far go out as for a body still to come,
// and nothing ends it: the connection's close leaves the client short of a length, a
// last chunk or the end of a coding.
base::Task<std::error_code> Response::cut() {
  closeAfter_ = true;
  if (!headerSent_) {
    if (auto ec = co_await startBody(false, {})) co_return ec;
  }
  if (auto ec = co_await flush({}, false)) co_return ec;
  co_return std::make_error_code(std::errc::io_error);
}

base::Task<std::error_code> Response::Finish() {
  if (failed_) co_return std::make_error_code(std::errc::broken_pipe);
  if (aborted_) co_return co_await cut();
  if (!headerSent_) {
    if (auto ec = co_await startBody(true, {})) co_return ec;
  }
  if (chunked_ && !bodyEnded_) buffer_.append(kLastChunk);
  // A body shorter than the length announced leaves the client waiting for the rest.
  if (declaredLength_ >= 0 && written_ < declaredLength_ && !isHead_ &&
      BodyAllowedForStatus(Status())) {
    closeAfter_ = true;
  }
  // Before a close the last bytes may wait for it: they leave in one segment with the
  // end of the stream.
  co_return co_await flush({}, closeAfter_);
}

}  // namespace httpserver
