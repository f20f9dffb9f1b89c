#include "httpserver/epoll_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <new>

#include "base/errors.h"
#include "base/sanitizer.h"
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
  if constexpr (base::kLeakCheck) {
    try {
      registered_[fd] = watcher;
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::error_code ec = base::LastError();
    Forget(fd);
    return ec;
  }
  return {};
}

std::error_code EpollPoller::Remove(int fd) {
  Forget(fd);
  return ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) == 0 ? std::error_code{}
                                                              : base::LastError();
}

void EpollPoller::Detach(int fd) { (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void EpollPoller::Forget(int fd) {
  if constexpr (base::kLeakCheck) registered_.erase(fd);
}

bool EpollPoller::Wait(int timeoutMs, void (*beforeSleep)()) {
  beforeSleep();
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
  for (int i = 0; i < n; ++i) {
    static_cast<Watcher*>(events[i].data.ptr)->OnEvents(events[i].events);
  }
  return n > 0;
}

}  // namespace httpserver
