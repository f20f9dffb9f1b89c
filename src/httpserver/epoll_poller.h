// The poller over an edge-triggered epoll instance.
#pragma once

#include "httpserver/poller.h"

namespace httpserver {

class EpollPoller final : public Poller {
 public:
  ~EpollPoller() override;

  /// Creates the epoll instance.
  std::error_code Open();

  std::error_code Add(int fd, uint32_t events, FdKind kind, Watcher* watcher) override;
  std::error_code Remove(int fd) override;
  void Forget(int fd) override;
  void Detach(int fd) override;
  unsigned Wait(int timeoutMs, void (*beforeSleep)()) override;

 private:
  int epoll_ = -1;
};

}  // namespace httpserver
