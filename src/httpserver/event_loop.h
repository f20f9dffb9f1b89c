// One worker's event loop: a poller (epoll or io_uring), a queue of deferred turns and a
// few timers. It turns readiness into calls and knows nothing of HTTP.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "httpserver/poller.h"

namespace httpserver {

/// Nanoseconds of the monotonic clock: the one reading of it for timers and turns.
int64_t MonotonicNanos();

/// Something the loop calls back: a connection, a listening socket.
class Watcher {
 public:
  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  /// The descriptor registered for this watcher is ready (EPOLLIN, EPOLLOUT, ...).
  virtual void OnEvents(uint32_t events) = 0;
  /// A turn asked for with Defer has come.
  virtual void OnTurn() {}
  /// A time set with After has come.
  virtual void OnTimer() {}

 protected:
  ~Watcher() = default;

 private:
  friend class EventLoop;
  // The queue of deferred turns runs through the watchers themselves, so that deferring
  // never needs memory: a connection out of memory must still be able to step aside.
  // Null while not queued; the last one queued points at itself. One pointer, so that an
  // idle connection is no larger for it.
  Watcher* nextTurn_ = nullptr;
};

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Waits on an epoll instance of its own.
  std::error_code Open();
  /// Waits on `poller`, which is ready for use and outlives the loop.
  void Open(Poller& poller);
  /// Registers `fd` once with `events`; the watcher must outlive the registration.
  std::error_code Add(int fd, uint32_t events, Watcher* watcher, FdKind kind = FdKind::kStream);
  std::error_code Remove(int fd);
  /// `fd` is about to be closed, which ends its registration.
  void Forget(int fd);
  /// Ends the registration of `fd` from any thread, for a descriptor that the loop
  /// shares with others (a listening socket about to close); the loop's own thread
  /// must no longer touch `fd`.
  void Detach(int fd);

  /// Calls watcher->OnTurn() after the watchers that are ready now had theirs; once,
  /// however often it is asked before its turn comes. Never fails.
  void Defer(Watcher* watcher);
  /// Calls watcher->OnTimer() once `delay` has passed. Fails only for want of memory.
  std::error_code After(std::chrono::milliseconds delay, Watcher* watcher);

  /// Calls `quiet()` whenever the loop has had nothing to do for `after`, once after
  /// each stretch of work: where a burst that has ended can be tidied up after.
  void WhenQuiet(std::chrono::milliseconds after, void (*quiet)());

  /// Serves events for ever.
  [[noreturn]] void Run();
  /// One turn: waits at most `timeout` (none while turns are deferred), then calls the
  /// ready watchers, the due timers and the deferred turns.
  void RunOnce(std::chrono::milliseconds timeout);
  /// Calls the deferred turns and the timers due by now, without waiting (tests).
  void RunPending();
  bool HasDeferred() const { return deferred_.head != nullptr; }

  /// Milliseconds of the monotonic clock.
  static int64_t NowMs() { return MonotonicNanos() / 1'000'000; }

 private:
  friend struct EventLoopProbe;  // tests look at the timers without waiting for them

  struct Timer {
    int64_t due;
    uint64_t order;  // keeps timers that fall due together in the order they were set
    Watcher* watcher;
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : order > o.order; }
  };

  void runTimers();
  void runDeferred();
  int waitMs(std::chrono::milliseconds timeout) const;

  struct TurnQueue {
    Watcher* head = nullptr;
    Watcher* tail = nullptr;
  };

  std::unique_ptr<Poller> ownPoller_;
  Poller* poller_ = nullptr;
  TurnQueue deferred_;
  void (*quiet_)() = nullptr;
  int quietAfterMs_ = 0;
  bool workSinceQuiet_ = false;
  unsigned lastEvents_ = 0;  // handled by the last wait
  std::vector<Timer> timers_;  // a min-heap on `due`
  uint64_t timerOrder_ = 0;
  // A leak-checking build keeps the registered watchers where the check can see them;
  // otherwise only the kernel (epoll) or mapped memory the check does not scan (the
  // ring's slots) holds them.
  std::unordered_map<int, Watcher*> registered_;
};

}  // namespace httpserver
