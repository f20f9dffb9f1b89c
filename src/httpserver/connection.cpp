#include "httpserver/connection.h"

#include <arpa/inet.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "httpserver/chunked.h"
#include "httpserver/parser.h"
#include "httpserver/response.h"

namespace httpserver {
namespace {

using asio::ip::tcp;

// Waits for `what` on `socket` without throwing; the error comes back as a value.
asio::awaitable<std::error_code> waitFor(tcp::socket& socket, tcp::socket::wait_type what) {
  std::error_code ec;
  co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// How long a connection that is being closed with an answer in flight keeps reading,
// so the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Idle read buffers each thread keeps for reuse.
constexpr size_t kPooledBuffers = 64;
// Room behind a request head for reading its body in pieces.
constexpr size_t kMinBodyRoom = 4096;
// Largest single sendfile(2) call.
constexpr int64_t kMaxSendfileBytes = int64_t{1} << 30;

std::error_code lastError() { return {errno, std::system_category()}; }

// The read buffer of a connection with something to parse. Buffers of the standard size
// come from and go back to a per-thread pool.
struct Buffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

std::vector<std::unique_ptr<char[]>>& pool() {
  thread_local std::vector<std::unique_ptr<char[]>> buffers;
  return buffers;
}

void acquire(Buffer& b) {
  if (b.data) return;
  auto& p = pool();
  if (!p.empty()) {
    b.data = std::move(p.back());
    p.pop_back();
  } else {
    b.data = std::make_unique<char[]>(kReadBufferBytes);
  }
  b.capacity = kReadBufferBytes;
  b.size = 0;
}

void release(Buffer& b) {
  if (!b.data || b.size != 0) return;
  auto& p = pool();
  if (b.capacity == kReadBufferBytes && p.size() < kPooledBuffers) p.push_back(std::move(b.data));
  b.data.reset();
  b.capacity = 0;
}

void grow(Buffer& b, size_t capacity) {
  auto bigger = std::make_unique<char[]>(capacity);
  std::memcpy(bigger.get(), b.data.get(), b.size);
  b.data = std::move(bigger);
  b.capacity = capacity;
}

// What a connection keeps while it waits for its next request: the socket, the peer, and
// a buffer only when bytes of a pipelined request are already there.
struct Link {
  tcp::socket socket;
  sockaddr_in6 peer;
  Handler& dispatcher;
  Buffer buffer;
};

void awaitRequest(std::unique_ptr<Link> link);

// Serves the requests of one link while they keep coming; lives only while busy.
class Connection final : public Transport {
 public:
  explicit Connection(std::unique_ptr<Link> link)
      : link_(std::move(link)), socket_(link_->socket), buffer_(link_->buffer) {}

  /// Serves requests until none is buffered; false when the connection is done.
  asio::awaitable<bool> Run();
  std::unique_ptr<Link> Release() { return std::move(link_); }

  asio::awaitable<std::error_code> SendAll(std::span<const iovec> pieces, bool more) override;
  asio::awaitable<std::error_code> SendFile(int fd, int64_t offset, int64_t length) override;
  asio::awaitable<bool> DiscardBody() override { co_return bodyGone_; }

 private:
  asio::awaitable<bool> serveOne();
  asio::awaitable<ssize_t> readSome(size_t at, size_t limit);
  asio::awaitable<bool> dropBody(const Request& r);
  asio::awaitable<void> sendRaw(HeadError error);
  asio::awaitable<void> lingerAndClose();
  std::string_view buffered() const { return {buffer_.data.get(), buffer_.size}; }

  std::unique_ptr<Link> link_;
  tcp::socket& socket_;
  Buffer& buffer_;
  size_t headBytes_ = 0;
  bool bodyGone_ = true;
  bool idle_ = false;  // nothing arrived: the connection goes back to waiting
};

asio::awaitable<bool> Connection::Run() {
  bool open = co_await serveOne();
  while (open && !idle_ && buffer_.size != 0) open = co_await serveOne();
  if (open) release(buffer_);
  co_return open;
}

asio::awaitable<void> serveBurst(std::unique_ptr<Link> link) {
  Connection connection(std::move(link));
  bool keep = false;
  try {
    keep = co_await connection.Run();
  } catch (const std::exception&) {
    // A library failure ends this connection only.
  }
  if (keep) awaitRequest(connection.Release());
}

// An idle connection is a socket with a pending readiness wait and nothing else: no
// coroutine frame, no read buffer. The coroutine starts when bytes arrive.
void awaitRequest(std::unique_ptr<Link> link) {
  tcp::socket& socket = link->socket;
  socket.async_wait(tcp::socket::wait_read, [link = std::move(link)](std::error_code ec) mutable {
    if (ec) return;
    auto executor = link->socket.get_executor();
    asio::co_spawn(executor, serveBurst(std::move(link)), asio::detached);
  });
}

// Reads into the buffer at `at`, at most `limit` bytes; waits while nothing has arrived.
// Returns the count, 0 at the end of the stream, -1 on error.
asio::awaitable<ssize_t> Connection::readSome(size_t at, size_t limit) {
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), buffer_.data.get() + at, limit, 0);
    if (n >= 0) co_return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return -1;
    auto ec = co_await waitFor(socket_, tcp::socket::wait_read);
    if (ec) co_return -1;
  }
}

// Reads and drops the request body before the handler runs, so that a malformed body is
// refused before any answer and the next request starts where this body ends. Afterwards
// the buffer holds the head and then whatever followed the body. The buffer has room for
// kMinBodyRoom bytes behind the head and is never moved here: the request points into it.
asio::awaitable<bool> Connection::dropBody(const Request& r) {
  bodyGone_ = r.contentLength == 0;
  if (bodyGone_) co_return true;
  // A client awaiting 100-continue sends no body until told to; a long body is not worth
  // reading. Either way the connection closes after the answer.
  if (r.expectContinue || r.contentLength > kMaxDiscardBytes) co_return true;

  size_t pos = headBytes_;
  if (r.contentLength > 0) {
    int64_t remaining = r.contentLength;
    for (;;) {
      int64_t take = std::min<int64_t>(remaining, static_cast<int64_t>(buffer_.size - pos));
      pos += static_cast<size_t>(take);
      remaining -= take;
      if (remaining == 0) break;
      buffer_.size = pos = headBytes_;
      ssize_t n = co_await readSome(pos, std::min<size_t>(remaining, buffer_.capacity - pos));
      if (n <= 0) co_return false;
      buffer_.size += static_cast<size_t>(n);
    }
  } else {
    ChunkedDecoder decoder;
    uint64_t payload = 0;
    for (;;) {
      size_t consumed = 0;
      auto status = decoder.Feed(buffered().substr(pos), consumed, payload);
      pos += consumed;
      if (status == ChunkedDecoder::Status::kBad) co_return false;
      if (status == ChunkedDecoder::Status::kDone) break;
      if (payload > static_cast<uint64_t>(kMaxDiscardBytes)) co_return true;
      buffer_.size = pos = headBytes_;
      ssize_t n = co_await readSome(pos, buffer_.capacity - pos);
      if (n <= 0) co_return false;
      buffer_.size += static_cast<size_t>(n);
    }
  }
  std::memmove(buffer_.data.get() + headBytes_, buffer_.data.get() + pos, buffer_.size - pos);
  buffer_.size -= pos - headBytes_;
  bodyGone_ = true;
  co_return true;
}

asio::awaitable<bool> Connection::serveOne() {
  idle_ = false;
  acquire(buffer_);
  Request request;
  HeadResult head;
  for (;;) {
    head = ParseRequestHead(buffered(), request);
    if (head.status == HeadResult::Status::kComplete) break;
    if (head.status == HeadResult::Status::kBad) {
      co_await sendRaw(head.error);
      co_return false;
    }
    request = Request{};
    if (buffer_.size == 0) {
      // Nothing of a request yet: read what is there, and when nothing is, go back to
      // waiting without a frame or a buffer.
      ssize_t n = ::recv(socket_.native_handle(), buffer_.data.get(), buffer_.capacity, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        idle_ = true;
        co_return true;
      }
      if (n <= 0) co_return false;
      buffer_.size = static_cast<size_t>(n);
      continue;
    }
    if (buffer_.size == buffer_.capacity) {
      grow(buffer_, std::min(buffer_.capacity * 2, kMaxHeaderBytes + kReadBufferBytes));
    }
    ssize_t n = co_await readSome(buffer_.size, buffer_.capacity - buffer_.size);
    if (n <= 0) co_return false;
    buffer_.size += static_cast<size_t>(n);
  }
  headBytes_ = head.headBytes;
  if (request.contentLength != 0 && buffer_.capacity - headBytes_ < kMinBodyRoom) {
    // The body is read behind the head. Moving the buffer moves what the request's
    // views point at, so the head is parsed again in its new place.
    grow(buffer_, buffer_.size + kReadBufferBytes);
    request = Request{};
    ParseRequestHead(buffered(), request);
  }
  if (!co_await dropBody(request)) {
    co_await sendRaw(HeadError::kBadRequest);
    co_return false;
  }
  request.remoteAddr = FormatPeer(link_->peer);

  Response response(*this, request);
  if (head.expectationFailed) {
    response.SetCloseAfter();
    response.WriteHeader(417);
  } else {
    try {
      co_await link_->dispatcher.ServeHTTP(response, request);
    } catch (const std::exception& e) {
      base::Logf("http: panic serving %s: %s", request.remoteAddr, e.what());
      co_return false;
    }
    if (request.rawQuery.find(';') != std::string_view::npos) {
      base::Log("http: URL query contains semicolon, which is no longer a supported separator; "
                "parts of the query may be stripped when parsed");
    }
  }
  if (co_await response.Finish()) co_return false;
  if (response.CloseAfter()) {
    if (!bodyGone_) co_await lingerAndClose();
    co_return false;
  }
  // Keep what followed this request for the next one.
  size_t rest = buffer_.size - headBytes_;
  std::memmove(buffer_.data.get(), buffer_.data.get() + headBytes_, rest);
  buffer_.size = rest;
  if (buffer_.capacity != kReadBufferBytes && rest <= kReadBufferBytes) {
    auto normal = std::make_unique<char[]>(kReadBufferBytes);
    std::memcpy(normal.get(), buffer_.data.get(), rest);
    buffer_.data = std::move(normal);
    buffer_.capacity = kReadBufferBytes;
  }
  co_return true;
}

// Answers a request that never reaches the dispatcher; the connection then closes.
asio::awaitable<void> Connection::sendRaw(HeadError error) {
  std::string_view answer = RawErrorAnswer(error);
  iovec piece{const_cast<char*>(answer.data()), answer.size()};
  co_await SendAll(std::span<const iovec>(&piece, 1), false);
  if (error == HeadError::kTooLarge) co_await lingerAndClose();
}

// Stops sending, gives the client time to read the answer, then closes.
asio::awaitable<void> Connection::lingerAndClose() {
  ::shutdown(socket_.native_handle(), SHUT_WR);
  asio::steady_timer timer(socket_.get_executor(), kLingerTime);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::error_code> Connection::SendAll(std::span<const iovec> pieces, bool more) {
  std::vector<iovec> rest;  // only used after a partial send
  const iovec* iov = pieces.data();
  size_t count = pieces.size();
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return lastError();
      auto ec = co_await waitFor(socket_, tcp::socket::wait_write);
      if (ec) co_return ec;
      continue;
    }
    if (rest.empty()) {
      rest.assign(iov, iov + count);
      iov = rest.data();
    }
    size_t sent = static_cast<size_t>(n);
    size_t first = static_cast<size_t>(iov - rest.data());
    while (first < rest.size() && sent >= rest[first].iov_len) {
      sent -= rest[first].iov_len;
      ++first;
    }
    if (first < rest.size()) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + sent;
      rest[first].iov_len -= sent;
    }
    iov = rest.data() + first;
    count = rest.size() - first;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Connection::SendFile(int fd, int64_t offset, int64_t length) {
  off_t pos = offset;
  while (length > 0) {
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &pos,
                           static_cast<size_t>(std::min(length, kMaxSendfileBytes)));
    if (n > 0) {
      length -= n;
      continue;
    }
    if (n == 0) co_return std::make_error_code(std::errc::io_error);  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return lastError();
    auto ec = co_await waitFor(socket_, tcp::socket::wait_write);
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

}  // namespace

std::string FormatPeer(const sockaddr_in6& peer) {
  char text[INET6_ADDRSTRLEN + 8];
  uint16_t port = ntohs(peer.sin6_port);
  if (peer.sin6_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
    inet_ntop(AF_INET, &peer.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

void ServeConnection(tcp::socket socket, const sockaddr_in6& peer, Handler& dispatcher) {
  // A new client has usually sent its request by now: read first, wait only if nothing
  // is there.
  auto executor = socket.get_executor();
  asio::co_spawn(executor,
                 serveBurst(std::unique_ptr<Link>(new Link{std::move(socket), peer, dispatcher, {}})),
                 asio::detached);
}

}  // namespace httpserver
