#include "httpserver/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/logger.h"
#include "base/task.h"
#include "base/thread_exit.h"
#include "httpserver/chunked.h"
#include "httpserver/parser.h"
#include "httpserver/policy.h"
#include "httpserver/response.h"
#include "httpserver/slice.h"

namespace httpserver {
namespace {

// Idle busy states (with their read buffers) each thread keeps for reuse, whatever its
// peak was. A connection holds one only while a request is in progress, and most are
// done within their turn, so a few serve a busy worker; the rest of a burst's go back.
constexpr size_t kPooledBusy = 16;
// Room a busy state keeps from one request to the next in each of the request's fields,
// its path and its answer's buffers; one that grew past it gives it back, so that a
// single large request holds its memory no longer than it lasts.
constexpr size_t kKeptRoomBytes = 16 * 1024;
// Room behind a request head for reading its body in pieces.
constexpr size_t kMinBodyRoom = 4096;
// Largest read buffer: a head at the limit plus what may follow it in the same read.
constexpr size_t kMaxReadBuffer = kMaxHeaderBytes + kReadBufferBytes;
// Bytes read and dropped per pass while lingering, before other connections get a turn.
constexpr size_t kLingerReadPerTurn = 256 * 1024;

// Logs the failure being handled, which ends a connection: a handler's, or one that
// escaped the connection's own work (no memory for a head, a header block, a state).
// Without memory even for the line, the connection ends silently.
void logPanic(const PeerAddress& peer) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      base::Logf("http: panic serving %s: %s", FormatPeer(peer), e.what());
    } catch (...) {
      base::Logf("http: panic serving %s: unknown exception", FormatPeer(peer));
    }
  } catch (...) {
  }
}

// Drops the first `n` bytes of the pieces in `iov`; returns how many pieces remain.
size_t advance(iovec* iov, size_t count, size_t n) {
  size_t first = 0;
  while (first < count && n >= iov[first].iov_len) n -= iov[first++].iov_len;
  if (first < count) {
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
    iov[first].iov_len -= n;
  }
  std::memmove(iov, iov + first, (count - first) * sizeof(iovec));
  return count - first;
}

}  // namespace

Slice*& CurrentSlice() {
  thread_local Slice* slice = nullptr;
  return slice;
}

// How a burst of requests ends.
enum class Ending { kIdle, kClose, kLinger };

enum class Wait : uint8_t { kNone, kReadable, kWritable, kTurn };

// Everything a connection needs while a request is in progress; idle connections have
// none. Busy states are kept per thread and reused, read buffer and all.
struct Connection::Busy final : Transport, Slice {
  Connection* conn = nullptr;
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
  HeadScan scan;         // how far the head has been looked at
  size_t headBytes = 0;  // the current request's head
  bool bodyGone = true;  // nothing of the request body is left unread
  Request request;
  Response response{*this, request};
  base::Task<Ending> task;
  std::coroutine_handle<> waiter;
  Wait wait = Wait::kNone;
  int64_t turnBytes = 0;
  int64_t turnStart = 0;

  struct Ready {
    Busy& busy;
    Wait what;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      busy.waiter = h;
      busy.wait = what;
    }
    void await_resume() const {}
  };

  std::string_view buffered() const { return {data.get(), size}; }
  SocketIo& io() { return conn->context_.io; }

  base::Task<Ending> Serve();
  base::Task<std::optional<Ending>> readHead(HeadResult& head);
  base::Task<ssize_t> receive(size_t at, size_t limit, bool mayIdle);
  base::Task<bool> dropBody();
  base::Task<Ending> sendRaw(HeadError error);
  void keepRest();
  void grow(size_t newCapacity);
  void shrink();

  base::Task<std::error_code> SendAll(std::span<const iovec> pieces, bool more) override;
  base::Task<std::error_code> SendFile(int fd, int64_t offset, int64_t length) override;
  bool BodyRead() override { return bodyGone; }

  bool Spent() override {
    if (turnBytes >= kSliceBytes) return true;
    int64_t now = MonotonicNanos();
    if (turnStart == 0) turnStart = now;
    return now - turnStart >= kSliceNanos;
  }
  void Yield(std::coroutine_handle<> h) override {
    waiter = h;
    wait = Wait::kTurn;
    conn->deferTurn();
  }
};

namespace {

// Busy states this thread has lent out and taken back. No destructor (see
// base/thread_exit.h): they are deleted at the thread's end.
struct BusyPool {
  Connection::Busy* kept[kPooledBusy];
  size_t count;
  bool registered;
};

thread_local BusyPool busyPool;

void releaseBusyPool() {
  while (busyPool.count > 0) delete busyPool.kept[--busyPool.count];
}

}  // namespace

void Connection::Busy::grow(size_t newCapacity) {
  auto bigger = std::make_unique<char[]>(newCapacity);
  if (size > 0) std::memcpy(bigger.get(), data.get(), size);
  data = std::move(bigger);
  capacity = newCapacity;
}

// Reads at `at`, at most `limit` bytes. With nothing buffered and nothing to read, a
// caller that allows it gets -2 back and the connection goes idle; everyone else waits.
// Returns the count, 0 at the end of the stream, -1 on error.
base::Task<ssize_t> Connection::Busy::receive(size_t at, size_t limit, bool mayIdle) {
  for (;;) {
    if (!conn->readable_) {
      if (mayIdle && size == 0) co_return -2;
      co_await Ready{*this, Wait::kReadable};
      continue;
    }
    ssize_t n = io().Recv(conn->fd_, data.get() + at, limit);
    if (n > 0) {
      // A short read emptied the socket: the next bytes to come raise a new edge. Not
      // so the end of the stream: its edge has come already, and the next read sees it.
      if (static_cast<size_t>(n) < limit && !conn->peerClosed_) conn->readable_ = false;
      co_return n;
    }
    if (n == 0) co_return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return -1;
    conn->readable_ = false;
  }
}

// Reads until a whole head is parsed into `head` (no value), or until the burst ends
// (how it ends): idle, closed, or after a raw answer.
base::Task<std::optional<Ending>> Connection::Busy::readHead(HeadResult& head) {
  for (;;) {
    if (size > 0) {
      head = ParseRequestHead(buffered(), request, scan);
      if (head.status == HeadResult::Status::kComplete) co_return std::nullopt;
      if (head.status == HeadResult::Status::kBad) co_return co_await sendRaw(head.error);
      request.Reset();
      if (size == capacity) grow(std::min(capacity * 2, kMaxReadBuffer));
    }
    ssize_t n = co_await receive(size, capacity - size, true);
    if (n == -2) co_return Ending::kIdle;
    if (n <= 0) co_return Ending::kClose;
    size += static_cast<size_t>(n);
  }
}

// Reads and drops the request body before the handler runs, so that a malformed body is
// refused before any answer and the next request starts where this body ends. The head
// stays where it is (the request points into it); body bytes pass through the room
// behind it. Afterwards the buffer holds the head and then whatever followed the body.
base::Task<bool> Connection::Busy::dropBody() {
  const Request& r = request;
  bodyGone = r.contentLength == 0;
  if (bodyGone) co_return true;
  // A client awaiting 100-continue sends no body until told to; a long body is not worth
  // reading. Either way the connection closes after the answer.
  if (r.expectContinue || r.contentLength > kMaxDiscardBytes) co_return true;

  size_t pos = headBytes;
  if (r.contentLength > 0) {
    int64_t remaining = r.contentLength;
    for (;;) {
      int64_t take = std::min<int64_t>(remaining, static_cast<int64_t>(size - pos));
      pos += static_cast<size_t>(take);
      remaining -= take;
      if (remaining == 0) break;
      size = pos = headBytes;
      ssize_t n = co_await receive(pos, std::min<size_t>(remaining, capacity - pos), false);
      if (n <= 0) co_return false;
      size += static_cast<size_t>(n);
    }
  } else {
    ChunkedDecoder decoder;
    uint64_t payload = 0;
    for (;;) {
      size_t consumed = 0;
      auto status = decoder.Feed(buffered().substr(pos), consumed, payload);
      pos += consumed;
      if (status == ChunkedDecoder::Status::kBad) co_return false;
      // Every byte of the body counts (sizes, extensions, data, trailers), not only data;
      // past the limit the connection closes after the answer, however far it got.
      if (decoder.BodyBytes() > static_cast<uint64_t>(kMaxDiscardBytes)) co_return true;
      if (status == ChunkedDecoder::Status::kDone) break;
      size = pos = headBytes;
      ssize_t n = co_await receive(pos, capacity - pos, false);
      if (n <= 0) co_return false;
      size += static_cast<size_t>(n);
    }
  }
  std::memmove(data.get() + headBytes, data.get() + pos, size - pos);
  size -= pos - headBytes;
  bodyGone = true;
  co_return true;
}

// Answers a request that never reaches the dispatcher; the connection then closes,
// reading on for a while so that what the client still sends does not reset the answer.
base::Task<Ending> Connection::Busy::sendRaw(HeadError error) {
  std::string_view answer = RawErrorAnswer(error);
  iovec piece{const_cast<char*>(answer.data()), answer.size()};
  if (co_await SendAll(std::span<const iovec>(&piece, 1), false)) co_return Ending::kClose;
  co_return Ending::kLinger;
}

// Gives back what the last request grew beyond the usual (all but the read buffer).
void Connection::Busy::shrink() {
  if (request.fields.HeldBytes() > kKeptRoomBytes) request.fields.Release();
  if (request.path.capacity() > kKeptRoomBytes) std::string().swap(request.path);
  if (response.HeldBytes() > 4 * kKeptRoomBytes) response.Release();
}

// Moves what followed the request to the front, for the next one.
void Connection::Busy::keepRest() {
  size_t rest = size - headBytes;
  std::memmove(data.get(), data.get() + headBytes, rest);
  size = rest;
  scan = {};
  headBytes = 0;
  if (capacity != kReadBufferBytes && rest <= kReadBufferBytes) {
    auto normal = std::make_unique<char[]>(kReadBufferBytes);
    std::memcpy(normal.get(), data.get(), rest);
    data = std::move(normal);
    capacity = kReadBufferBytes;
  }
}

base::Task<Ending> Connection::Busy::Serve() {
  for (;;) {
    HeadResult head;
    if (std::optional<Ending> end = co_await readHead(head)) co_return *end;
    headBytes = head.headBytes;
    if (request.contentLength != 0 && capacity - headBytes < kMinBodyRoom) {
      // The body is read behind the head. Moving the buffer moves what the request's
      // views point at, so the head is parsed again in its new place.
      grow(size + kReadBufferBytes);
      request.Reset();
      ParseRequestHead(buffered(), request);
    }
    bodyGone = request.contentLength == 0;
    if (!bodyGone && !co_await dropBody()) co_return co_await sendRaw(HeadError::kBadRequest);

    response.Reset();
    if (head.expectationFailed) {
      RefuseExpectation(response);
    } else {
      try {
        co_await conn->context_.dispatcher.ServeHTTP(response, request);
      } catch (...) {
        logPanic(conn->peer_);
        co_return Ending::kClose;
      }
      WarnAboutSemicolons(request);
    }
    if (co_await response.Finish()) co_return Ending::kClose;
    if (response.CloseAfter()) co_return bodyGone ? Ending::kClose : Ending::kLinger;
    keepRest();
    request.Reset();
    shrink();
    co_await Pace{};
  }
}

base::Task<std::error_code> Connection::Busy::SendAll(std::span<const iovec> pieces, bool more) {
  constexpr size_t kInlinePieces = 8;
  std::array<iovec, kInlinePieces> inlinePieces;
  std::vector<iovec> manyPieces;
  iovec* iov = inlinePieces.data();
  if (pieces.size() > kInlinePieces) {
    manyPieces.assign(pieces.begin(), pieces.end());
    iov = manyPieces.data();
  } else {
    std::copy(pieces.begin(), pieces.end(), iov);
  }
  size_t count = pieces.size();
  while (count > 0) {
    if (!conn->writable_) {
      co_await Ready{*this, Wait::kWritable};
      continue;
    }
    ssize_t n = io().Send(conn->fd_, iov, count, more);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::LastError();
      conn->writable_ = false;
      continue;
    }
    turnBytes += n;
    count = advance(iov, count, static_cast<size_t>(n));
    if (count > 0) {
      // A short send filled the socket; the edge comes when room frees up.
      conn->writable_ = false;
      if (Spent()) co_await Pace{};
    }
  }
  co_return std::error_code{};
}

base::Task<std::error_code> Connection::Busy::SendFile(int fd, int64_t offset, int64_t length) {
  off_t pos = offset;
  while (length > 0) {
    if (!conn->writable_) {
      co_await Ready{*this, Wait::kWritable};
      continue;
    }
    if (Spent()) co_await Pace{};
    // One call moves at most a slice, so a fast client shares its worker too.
    ssize_t n =
        io().SendFile(conn->fd_, fd, &pos, static_cast<size_t>(std::min(length, kSliceBytes)));
    if (n > 0) {
      length -= n;
      turnBytes += n;
      continue;
    }
    if (n == 0) co_return std::make_error_code(std::errc::io_error);  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::LastError();
    conn->writable_ = false;
  }
  co_return std::error_code{};
}

static_assert(sizeof(void*) != 8 || sizeof(Connection) <= 56,
              "an idle connection is one 64-byte allocation");

Connection::Connection(ConnectionContext& context, int fd, const sockaddr_in6& peer)
    : context_(context), fd_(fd), peer_(PeerAddress::From(peer)) {}

void Connection::OnEvents(uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerClosed_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  switch (state_) {
    case State::kIdle:
      if (readable_) run();
      return;
    case State::kServing:
      if ((busy_->wait == Wait::kReadable && readable_) ||
          (busy_->wait == Wait::kWritable && writable_)) {
        run();
      }
      return;
    case State::kLingering:
      linger();
      return;
  }
}

void Connection::OnTurn() {
  turnPending_ = false;
  if (state_ == State::kServing) {
    if (busy_->wait == Wait::kTurn) run();
  } else if (lingerOver_) {
    close();
  } else {
    linger();
  }
}

// The only timer a connection sets is the end of its lingering. A turn still queued
// holds a pointer to this connection: closing waits for it.
void Connection::OnTimer() {
  if (turnPending_) {
    lingerOver_ = true;
  } else {
    close();
  }
}

void Connection::deferTurn() {
  turnPending_ = true;
  context_.loop.Defer(this);
}

// Starts or continues the burst of requests; returns when it waits or ends.
void Connection::run() {
  if (busy_ == nullptr) {
    try {
      begin();
    } catch (...) {
      // No memory for the state, the peer's text or the task: this connection ends.
      logPanic(peer_);
      close();
      return;
    }
  }
  Busy& b = *busy_;
  b.turnBytes = 0;
  b.turnStart = 0;
  CurrentSlice() = &b;
  if (b.waiter) {
    b.wait = Wait::kNone;
    std::exchange(b.waiter, {}).resume();
  } else {
    b.task.Resume();
  }
  CurrentSlice() = nullptr;
  if (!b.task.Done()) {
    if (b.wait != Wait::kTurn && !watch()) close();
    return;
  }
  Ending ending = Ending::kClose;
  try {
    ending = b.task.Result();
  } catch (...) {
    // A failure that escaped the request (a library's, memory) ends this connection only.
    logPanic(peer_);
  }
  switch (ending) {
    case Ending::kIdle:
      finish(true);
      if (!watch()) close();
      return;
    case Ending::kClose:
      close();
      return;
    case Ending::kLinger:
      finish(false);
      context_.io.ShutdownWrite(fd_);
      state_ = State::kLingering;
      if (!watch() || context_.loop.After(kLingerTime, this)) {
        close();  // without its timer, lingering would never end
        return;
      }
      linger();
      return;
  }
}

// Registers the socket the first time the connection must wait for it: a client answered
// at once and gone costs the loop nothing. The registration reports what is ready
// already, so no edge is missed. False when it fails: the connection cannot go on.
bool Connection::watch() {
  if (watched_) return true;
  watched_ = !context_.loop.Add(fd_, kConnectionEvents, this);
  return watched_;
}

// Takes a busy state for a new burst of requests and starts serving it.
void Connection::begin() {
  if (busyPool.count == 0) {
    auto fresh = std::make_unique<Busy>();
    fresh->data = std::make_unique<char[]>(kReadBufferBytes);
    fresh->capacity = kReadBufferBytes;
    busy_ = fresh.release();
  } else {
    busy_ = busyPool.kept[--busyPool.count];
  }
  busy_->conn = this;
  busy_->request.remoteAddr = FormatPeer(peer_);
  busy_->task = busy_->Serve();
  state_ = State::kServing;
}

// Gives the busy state back to the thread; an idle connection keeps none.
void Connection::finish(bool keep) {
  Busy* b = std::exchange(busy_, nullptr);
  b->task = {};
  b->waiter = {};
  b->wait = Wait::kNone;
  b->conn = nullptr;
  b->size = 0;
  b->scan = {};
  b->headBytes = 0;
  b->request.Reset();
  b->shrink();
  if (busyPool.count < kPooledBusy && b->capacity == kReadBufferBytes) {
    if (!busyPool.registered) {
      busyPool.registered = true;
      base::AtThreadExit(releaseBusyPool);
    }
    busyPool.kept[busyPool.count++] = b;
  } else {
    delete b;
  }
  if (keep) state_ = State::kIdle;
}

// Reads and drops what the client still sends until the linger time is over.
void Connection::linger() {
  thread_local char sink[kReadBufferBytes];
  size_t dropped = 0;
  while (readable_) {
    if (dropped >= kLingerReadPerTurn) {
      if (!turnPending_) deferTurn();
      return;
    }
    ssize_t n = context_.io.Recv(fd_, sink, sizeof sink);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < sizeof sink && !peerClosed_) readable_ = false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The end of the stream, an error or nothing more for now: wait for the timer.
      readable_ = false;
    }
  }
}

void Connection::close() {
  if (busy_ != nullptr) finish(false);
  if (watched_) context_.loop.Forget(fd_);
  context_.io.Close(fd_);
  if (context_.open != nullptr) context_.open->fetch_sub(1, std::memory_order_relaxed);
  delete this;
}

}  // namespace httpserver
