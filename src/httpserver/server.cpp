#include "httpserver/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/logger.h"
#include "base/memory.h"
#include "httpserver/connection.h"
#include "httpserver/event_loop.h"
#include "httpserver/uring_poller.h"

namespace httpserver {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetryDelay{5};
constexpr milliseconds kMaxRetryDelay{1000};
// Connections one worker accepts before its other ready sockets get a turn.
constexpr int kAcceptsPerTurn = 64;
// Once a worker has had nothing to do for this long, the memory that its last burst
// freed goes back to the system; not sooner, so that serving never waits for it.
constexpr milliseconds kQuietTime{250};
// Listening sockets wake one waiting worker per connection, not all of them.
constexpr uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;

// Running out of descriptors or memory passes; accepting can go on after a pause.
bool isTemporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// What the workers share about accepting: one back-off for all of them, so that one
// sequence of log lines tells of it, and the error that ends serving.
class AcceptState {
 public:
  /// A temporary failure at `now`: how long the caller pauses. The first worker to fail
  /// after a pause has ended logs the next delay; the others wait for the same moment.
  milliseconds Failed(const std::string& text) {
    std::lock_guard lock(mutex_);
    const int64_t now = EventLoop::NowMs();
    if (now < resumeAt_) return milliseconds(resumeAt_ - now);
    delay_ = delay_.count() == 0 ? kFirstRetryDelay : std::min(delay_ * 2, kMaxRetryDelay);
    resumeAt_ = now + delay_.count();
    backingOff_.store(true, std::memory_order_relaxed);
    try {
      base::Logf("http: Accept error: %s; retrying in %v", text,
                 std::chrono::nanoseconds(delay_));
    } catch (const std::bad_alloc&) {
      // Out of memory as well: the pause is what matters, the line is lost.
    }
    return delay_;
  }

  /// One accept worked: the next failure starts from the first delay again.
  void Succeeded() {
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    delay_ = milliseconds(0);
    resumeAt_ = 0;
    backingOff_.store(false, std::memory_order_relaxed);
  }

  /// Accepting is over for every worker; the first error is the one kept.
  void Fail(std::error_code error, std::string text) {
    std::lock_guard lock(mutex_);
    if (stopped_.load(std::memory_order_relaxed)) return;
    error_ = std::move(text);
    try {
      if (error_.empty()) error_ = base::ErrorText(error);
    } catch (const std::bad_alloc&) {
      // No memory for any text: serving ends untold.
    }
    stopped_.store(true, std::memory_order_release);
    ended_.notify_all();
  }

  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  /// A worker is about to touch the listening socket; false once it is being closed,
  /// when its number may already belong to another descriptor. Leave ends the use.
  bool Enter() {
    users_.fetch_add(1);
    if (!closing_.load()) return true;
    users_.fetch_sub(1);
    return false;
  }
  void Leave() { users_.fetch_sub(1); }

  /// From now on no worker enters; returns once none is inside.
  void Close() {
    closing_.store(true);
    while (users_.load() > 0) std::this_thread::yield();
  }

  std::string WaitForFailure() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return stopped_.load(std::memory_order_relaxed); });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  milliseconds delay_{0};
  int64_t resumeAt_ = 0;
  std::atomic<bool> backingOff_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int> users_{0};
  std::string error_;
};

// The kernel's own calls are served by io_uring where it can be used; other socket
// calls (a test's) keep the epoll loop they were written for.
std::unique_ptr<UringIo> uringFor(SocketIo& io) {
  if (&io != &KernelIo() || !UringUsable()) return nullptr;
  return std::unique_ptr<UringIo>(new (std::nothrow) UringIo);
}

// One worker: its loop, its share of the listening socket, its connections.
class Worker final : public Watcher {
 public:
  Worker(Handler& dispatcher, SocketIo& io, AcceptState& shared, int listenFd,
         const std::string& local, unsigned index)
      : uring_(uringFor(io)),
        context_{loop_, uring_ ? *uring_ : io, dispatcher},
        shared_(shared),
        listenFd_(listenFd),
        local_(local),
        index_(index) {}

  std::error_code Open() {
    // A worker whose ring fails to set up waits on epoll; the ring then passes every
    // socket call on to the kernel as it is.
    if (uring_ && !uring_->Open()) {
      loop_.Open(*uring_);
      usesUring_ = true;
    } else if (auto ec = loop_.Open()) {
      return ec;
    }
    loop_.WhenQuiet(kQuietTime, base::GiveMemoryBack);
    return loop_.Add(listenFd_, kListenEvents, this, FdKind::kListener);
  }

  /// Starts the worker's thread; fails when the system has no thread (or no memory
  /// for one) to give.
  std::error_code Start() {
    try {
      thread_ = std::thread([this] {
        nameThread();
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

  void OnEvents(uint32_t) override {
    if (!shared_.Enter()) return;  // the socket is closing: its number is not ours
    acceptSome();
    shared_.Leave();
  }

  // The pause after a temporary failure is over.
  void OnTimer() override {
    if (!shared_.Enter()) return;
    if (!shared_.Stopped()) listen();
    shared_.Leave();
  }

  /// Ends this loop's registration of the listening socket; for the thread that closes
  /// it, once no worker is inside.
  void DetachListener() { loop_.Detach(listenFd_); }

 private:
  // Accepts what is waiting; the caller has entered.
  void acceptSome() {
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
        open(fd, peer);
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
      if (!isTemporary(err)) {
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
  void listen() {
    // Not back: another try after a while. A loop with neither the listener nor the
    // timer would never accept again, so without memory for the timer either, the
    // thread waits the while itself, its connections with it.
    while (loop_.Add(listenFd_, kListenEvents, this, FdKind::kListener)) {
      if (!loop_.After(kMaxRetryDelay, this)) return;
      std::this_thread::sleep_for(kFirstRetryDelay);
    }
    acceptSome();
  }

  void open(int fd, const sockaddr_in6& peer) {
    auto* connection = new (std::nothrow) Connection(context_, fd, peer);
    if (connection == nullptr) {
      ::close(fd);  // no memory for it: this client is turned away, serving goes on
      return;
    }
    if (loop_.Add(fd, kConnectionEvents, connection)) {
      // Without a registration the connection would never hear from its socket.
      connection->Abandon();
      return;
    }
    connection->Start();
  }

  // "uring worker 3" or "epoll worker 3", as ps and top show it.
  void nameThread() const {
    char name[16];  // the kernel keeps 15 characters
    std::snprintf(name, sizeof name, "%s worker %u", usesUring_ ? "uring" : "epoll", index_);
    (void)pthread_setname_np(pthread_self(), name);
  }

  std::unique_ptr<UringIo> uring_;  // before the loop and the context that use it
  EventLoop loop_;
  ConnectionContext context_;
  AcceptState& shared_;
  int listenFd_;
  const std::string& local_;
  unsigned index_;
  bool usesUring_ = false;
  std::thread thread_;
};

// Room for one more worker, asked for before the worker is made ready to serve.
std::error_code reserve(std::vector<std::unique_ptr<Worker>>& workers) {
  try {
    workers.reserve(workers.size() + 1);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

void logFewerWorkers(size_t started, unsigned wanted, std::error_code why) {
  try {
    base::Logf("http: %d of %d workers started: %s", started, wanted, base::ErrorText(why));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

struct Server::Impl {
  Handler& dispatcher;
  unsigned workers;
  SocketIo& io;
  AcceptState shared;
  std::string local;
  std::vector<std::unique_ptr<Worker>> running;
};

Server::Server(Handler& dispatcher, unsigned workers) : Server(dispatcher, workers, KernelIo()) {}

Server::Server(Handler& dispatcher, unsigned workers, SocketIo& io)
    : impl_(new Impl{dispatcher,
                     workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers,
                     io, {}, {}, {}}) {}

// Workers never stop: once serving, a server lives as long as its process.
Server::~Server() {
  if (!impl_->running.empty()) (void)impl_.release();
}

std::string Server::Serve(int listenFd, const std::string& localAddress) {
  impl_->local = localAddress;
  // Fewer workers than cores still serve; only a server without any fails, as when it
  // cannot listen.
  std::error_code failure;
  for (unsigned i = 0; i < impl_->workers && !failure; ++i) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker(
        impl_->dispatcher, impl_->io, impl_->shared, listenFd, impl_->local, i));
    if (worker == nullptr) {
      failure = std::make_error_code(std::errc::not_enough_memory);
    } else if (!(failure = worker->Open()) && !(failure = reserve(impl_->running))) {
      impl_->running.push_back(std::move(worker));
    }
  }
  // The threads last, once every worker that could be made is ready: one that cannot
  // start is dropped with those after it, and the others serve.
  size_t started = 0;
  for (; started < impl_->running.size(); ++started) {
    if (std::error_code ec = impl_->running[started]->Start()) {
      failure = ec;
      break;
    }
  }
  impl_->running.resize(started);  // those never started close their loops
  if (started == 0) {
    ::close(listenFd);
    return "http: no worker started: " + base::ErrorText(failure);
  }
  if (failure) logFewerWorkers(started, impl_->workers, failure);
  std::string error = impl_->shared.WaitForFailure();
  // No worker may touch the number once it is closed, nor wait on the socket, which
  // may live on in another process (a service manager holds its own copy).
  impl_->shared.Close();
  for (auto& w : impl_->running) w->DetachListener();
  ::close(listenFd);
  return error;
}

}  // namespace httpserver
