/*
 * Turns epoll readiness into calls: Add leaves the watcher's pointer with the kernel, and Wait
 * gets it back with each event and calls OnEvents through it.
 */
#include "httpserver/epoll_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include "base/errors.h"
#include "httpserver/event_loop.h"

namespace httpserver {
namespace {

// Events taken from the kernel in one epoll_wait.
constexpr int kMaxEvents = 256;

}  // namespace

EpollPoller::~EpollPoller() {
  if (epoll_ >= 0) ::close(epoll_);
}

std::error_code EpollPoller::Open() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  return epoll_ < 0 ? base::LastError() : std::error_code{};
}

std::error_code EpollPoller::Add(int fd, uint32_t events, FdKind, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0 ? std::error_code{} : base::LastError();
}

std::error_code EpollPoller::Remove(int fd) {
  return ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) == 0 ? std::error_code{}
                                                              : base::LastError();
}

void EpollPoller::Detach(int fd) { (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

// Closing the descriptor ends its registration.
void EpollPoller::Forget(int) {}

// Runs beforeSleep even when timeoutMs is 0, so it must not be null.
unsigned EpollPoller::Wait(int timeoutMs, void (*beforeSleep)()) {
  beforeSleep();
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
  // A watcher may delete itself in OnEvents, as one wait reports a registration once, but must not
  // free another whose event is still ahead in this batch.
  for (int i = 0; i < n; ++i) {
    static_cast<Watcher*>(events[i].data.ptr)->OnEvents(events[i].events);
  }
  // A failed wait, such as one a signal interrupts, gives -1 and counts as no events.
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace httpserver
