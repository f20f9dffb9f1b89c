#include "httpserver/worker.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "base/errors.h"
#include "base/logger.h"
#include "base/memory.h"

namespace httpserver {
namespace {

using std::chrono::milliseconds;

// Connections one worker accepts before its other ready sockets get a turn.
constexpr int kAcceptsPerTurn = 64;
// Once a worker has had nothing to do for this long, the memory that its last burst
// freed goes back to the system; not sooner, so that serving never waits for it.
constexpr milliseconds kQuietTime{250};
// Listening sockets wake one waiting worker per connection, not all of them.
constexpr uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;
// Arrivals taken from the mailbox under one lock.
constexpr unsigned kTakenAtOnce = 16;

// The kernel's own calls are served by io_uring where it can be used; other socket
// calls (a test's) keep the epoll loop they were written for.
std::unique_ptr<UringIo> uringFor(SocketIo& io) {
  if (&io != &KernelIo() || !UringUsable()) return nullptr;
  return std::unique_ptr<UringIo>(new (std::nothrow) UringIo);
}

}  // namespace

std::error_code Mailbox::Open(EventLoop& loop) {
  wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.Valid()) return base::LastError();
  return loop.Add(wake_.Get(), EPOLLIN | EPOLLET, this, FdKind::kWake);
}

bool Mailbox::Post(int fd, const sockaddr_in6& peer) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (count_ == kSlots) return false;
    ring_[(head_ + count_) % kSlots] = {fd, peer};
    ++count_;
    wake = !std::exchange(signalled_, true);
  }
  if (wake) {
    const uint64_t one = 1;
    // Cannot fail short of a bad descriptor: the counter is far from its limit.
    (void)!::write(wake_.Get(), &one, sizeof one);
  }
  return true;
}

void Mailbox::OnEvents(uint32_t) {
  uint64_t posts = 0;
  (void)!::read(wake_.Get(), &posts, sizeof posts);
  for (;;) {
    Arrival taken[kTakenAtOnce];
    unsigned n = 0;
    {
      std::lock_guard lock(mutex_);
      for (; n < kTakenAtOnce && count_ > 0; ++n, --count_) {
        taken[n] = ring_[head_];
        head_ = (head_ + 1) % kSlots;
      }
      // Emptied under the lock: the next post writes the eventfd again.
      if (count_ == 0) signalled_ = false;
    }
    for (unsigned i = 0; i < n; ++i) owner_.Take(taken[i].fd, taken[i].peer);
    if (n < kTakenAtOnce) return;
  }
}

Worker::Worker(Handler& dispatcher, SocketIo& io, AcceptState& shared, int listenFd,
               const std::string& local, unsigned index)
    : uring_(uringFor(io)),
      context_{loop_, uring_ ? *uring_ : io, dispatcher, &open_},
      shared_(shared),
      listenFd_(listenFd),
      local_(local),
      index_(index) {}

std::error_code Worker::Open() {
  // A worker whose ring fails to set up waits on epoll; the ring then passes every
  // socket call on to the kernel as it is.
  if (uring_ && !uring_->Open()) {
    loop_.Open(*uring_);
    usesUring_ = true;
  } else if (auto ec = loop_.Open()) {
    return ec;
  }
  loop_.WhenQuiet(kQuietTime, base::GiveMemoryBack);
  if (auto ec = mailbox_.Open(loop_)) return ec;
  return loop_.Add(listenFd_, kListenEvents, this, FdKind::kListener);
}

std::error_code Worker::Start() {
  try {
    thread_ = std::thread([this] {
      char name[16];
      // "uring worker 3" or "epoll worker 3", as ps and top show it.
      std::snprintf(name, sizeof name, "%s worker %u", usesUring_ ? "uring" : "epoll", index_);
      ::pthread_setname_np(::pthread_self(), name);
      go_.wait(false);
      try {
        base::SetLogBatching(true);
      } catch (const std::bad_alloc&) {
        // Its lines then go out one by one.
      }
      loop_.Run();
    });
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  thread_.detach();
  return {};
}

void Worker::Go() {
  go_.store(true);
  go_.notify_one();
}

void Worker::OnEvents(uint32_t) {
  if (!shared_.Enter()) return;  // the socket is closing: its number is not ours
  acceptSome();
  shared_.Leave();
}

void Worker::OnTimer() {
  if (!shared_.Enter()) return;
  if (!shared_.Stopped()) listen();
  shared_.Leave();
}

// Accepts what is waiting; the caller has entered.
void Worker::acceptSome() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    if (shared_.Stopped()) {
      // Serving has ended: the level-triggered listener must not wake this loop again.
      (void)loop_.Remove(listenFd_);
      return;
    }
    sockaddr_in6 peer{};
    int fd = context_.io.Accept(listenFd_, peer);
    if (fd >= 0) {
      shared_.Succeeded();
      place(fd, peer);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    std::string text;
    try {
      text = "accept tcp " + local_ + ": accept4: " + base::ErrnoText(err);
    } catch (const std::bad_alloc&) {
      // Told with the error's bare text, when there is memory for that.
    }
    if (!IsTemporaryAcceptError(err)) {
      shared_.Fail(std::error_code(err, std::system_category()), std::move(text));
      (void)loop_.Remove(listenFd_);
      return;
    }
    // Level-triggered, the listener would wake this loop at once again: it steps out
    // of the loop until the pause is over. Without memory for the timer it stays, and
    // the next wake finds the pause still running.
    milliseconds pause = shared_.Failed(text);
    if (!loop_.After(pause, this)) (void)loop_.Remove(listenFd_);
    return;
  }
}

// The pause is over: the listener back in the loop, and what waits accepted.
void Worker::listen() {
  // Not back: another try after a while. A loop with neither the listener nor the
  // timer would never accept again, so without memory for the timer either, the
  // thread waits the while itself, its connections with it.
  while (loop_.Add(listenFd_, kListenEvents, this, FdKind::kListener)) {
    if (!loop_.After(kMaxRetryDelay, this)) return;
    std::this_thread::sleep_for(kFirstRetryDelay);
  }
  acceptSome();
}

// The worker with the fewest connections, when this one has clearly more than it: a
// slack of one (or an eighth) keeps connections from bouncing between equals.
Worker* Worker::leastBusy() {
  Worker* fewest = this;
  int least = open_.load(std::memory_order_relaxed);
  const int mine = least;
  for (const auto& w : *peers_) {
    int n = w->open_.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      fewest = w.get();
    }
  }
  return mine + 1 > least + std::max(1, least / 8) ? fewest : this;
}

// A connection just accepted here: served here, or handed to a worker with fewer.
void Worker::place(int fd, const sockaddr_in6& peer) {
  Worker* target = leastBusy();
  target->open_.fetch_add(1, std::memory_order_relaxed);
  if (target == this) {
    Take(fd, peer);
    return;
  }
  if (target->mailbox_.Post(fd, peer)) return;
  target->open_.fetch_sub(1, std::memory_order_relaxed);
  open_.fetch_add(1, std::memory_order_relaxed);
  Take(fd, peer);
}

void Worker::Take(int fd, const sockaddr_in6& peer) {
  auto* connection = new (std::nothrow) Connection(context_, fd, peer);
  if (connection == nullptr) {
    ::close(fd);  // no memory for it: this client is turned away, serving goes on
    open_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  connection->Start();
}

}  // namespace httpserver
