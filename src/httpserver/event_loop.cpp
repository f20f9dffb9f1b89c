#include "httpserver/event_loop.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <new>
#include <utility>

#include "base/logger.h"
#include "base/sanitizer.h"
#include "httpserver/epoll_poller.h"

namespace httpserver {
namespace {

// Events in one turn from which the next turn first yields its core.
constexpr unsigned kBusyTurnEvents = 4;

void flushLogAndYield() {
  base::FlushLog();
  ::sched_yield();
}

}  // namespace

std::error_code EventLoop::Open() {
  std::unique_ptr<EpollPoller> poller(new (std::nothrow) EpollPoller);
  if (poller == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  if (std::error_code ec = poller->Open()) return ec;
  ownPoller_ = std::move(poller);
  poller_ = ownPoller_.get();
  return {};
}

void EventLoop::Open(Poller& poller) { poller_ = &poller; }

std::error_code EventLoop::Add(int fd, uint32_t events, Watcher* watcher, FdKind kind) {
  // A loop that was never opened has nothing to register with: its watchers are called
  // directly (connections in memory).
  if (poller_ == nullptr) return {};
  if constexpr (base::kLeakCheck) {
    try {
      registered_[fd] = watcher;
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  }
  std::error_code ec = poller_->Add(fd, events, kind, watcher);
  if (ec) Forget(fd);
  return ec;
}

std::error_code EventLoop::Remove(int fd) {
  if constexpr (base::kLeakCheck) registered_.erase(fd);
  return poller_->Remove(fd);
}

void EventLoop::Detach(int fd) { poller_->Detach(fd); }

// A loop without a poller (a test's) has nothing registered to forget.
void EventLoop::Forget(int fd) {
  if constexpr (base::kLeakCheck) registered_.erase(fd);
  if (poller_ != nullptr) poller_->Forget(fd);
}

void EventLoop::Defer(Watcher* watcher) {
  if (watcher->nextTurn_ != nullptr) return;  // queued already
  watcher->nextTurn_ = watcher;
  if (deferred_.tail != nullptr) {
    deferred_.tail->nextTurn_ = watcher;
  } else {
    deferred_.head = watcher;
  }
  deferred_.tail = watcher;
}

std::error_code EventLoop::After(std::chrono::milliseconds delay, Watcher* watcher) {
  try {
    timers_.push_back({NowMs() + delay.count(), timerOrder_++, watcher});
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
  return {};
}

int64_t MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int EventLoop::waitMs(std::chrono::milliseconds timeout) const {
  if (HasDeferred()) return 0;
  int64_t wait = timeout.count();
  if (!timers_.empty()) wait = std::clamp<int64_t>(timers_.front().due - NowMs(), 0, wait);
  return static_cast<int>(wait);
}

void EventLoop::WhenQuiet(std::chrono::milliseconds after, void (*quiet)()) {
  quiet_ = quiet;
  quietAfterMs_ = static_cast<int>(after.count());
}

void EventLoop::RunOnce(std::chrono::milliseconds timeout) {
  int wait = waitMs(timeout);
  // A wait that would outlast the quiet time is cut to it, once after work: when it
  // ends with nothing to do, the loop is quiet.
  const bool watchQuiet = quiet_ != nullptr && workSinceQuiet_ && wait > quietAfterMs_;
  if (watchQuiet) wait = quietAfterMs_;
  // What this thread logged during the last turn leaves before it sleeps. After a busy
  // turn the thread also lets whoever else is runnable on its core go first (its own
  // clients, often): what they send meanwhile is there when it looks, and it is not woken
  // for each request. On a busy core a wake-up costs more than a whole answer.
  const bool yieldFirst = wait > 0 && lastEvents_ >= kBusyTurnEvents;
  lastEvents_ = poller_->Wait(wait, yieldFirst ? flushLogAndYield : base::FlushLog);
  const bool busy = lastEvents_ > 0;
  if (busy) workSinceQuiet_ = true;
  if (!busy && watchQuiet) {
    workSinceQuiet_ = false;
    quiet_();
  }
  RunPending();
}

void EventLoop::RunPending() {
  runTimers();
  runDeferred();
}

void EventLoop::runTimers() {
  if (timers_.empty()) return;
  const int64_t now = NowMs();
  while (!timers_.empty() && timers_.front().due <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
    Watcher* w = timers_.back().watcher;
    timers_.pop_back();
    workSinceQuiet_ = true;
    w->OnTimer();
  }
}

void EventLoop::runDeferred() {
  // Turns deferred while these run wait for the next pass, after the next poll.
  if (HasDeferred()) workSinceQuiet_ = true;
  Watcher* next = std::exchange(deferred_, {}).head;
  while (next != nullptr) {
    Watcher* w = next;
    // Read before the turn, which may free the watcher.
    next = w->nextTurn_ == w ? nullptr : w->nextTurn_;
    w->nextTurn_ = nullptr;
    w->OnTurn();
  }
}

void EventLoop::Run() {
  // A day is as good as for ever: the loop only wakes to look at its timers again.
  constexpr std::chrono::milliseconds kLongWait = std::chrono::hours(24);
  for (;;) RunOnce(kLongWait);
}

}  // namespace httpserver
