// What an event loop waits on: descriptors and the watchers to call when they are ready.
// Two kinds serve: epoll (readiness from the kernel) and io_uring (completions turned
// into readiness), chosen per worker when it starts.
#pragma once

#include <cstdint>
#include <system_error>

namespace httpserver {

class Watcher;

/// What a registered descriptor is, for a poller that treats the kinds differently.
enum class FdKind : uint8_t {
  kStream,    ///< a connection: reads and writes
  kListener,  ///< a listening socket: accepts
  kWake,      ///< an eventfd or the like: only ever readable
};

class Poller {
 public:
  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  virtual ~Poller() = default;

  /// Registers `fd` once; `events` are epoll's flags. The watcher must outlive it.
  virtual std::error_code Add(int fd, uint32_t events, FdKind kind, Watcher* watcher) = 0;
  virtual std::error_code Remove(int fd) = 0;
  /// `fd` is about to be closed, which ends its registration.
  virtual void Forget(int fd) = 0;
  /// Ends the registration of `fd` from any thread (see EventLoop::Detach).
  virtual void Detach(int fd) = 0;
  /// Calls `beforeSleep`, waits at most `timeoutMs` for something to happen and calls
  /// the watchers it concerns. Returns how many events (readiness or completions) it
  /// handled: none when the wait ran out, which tells the loop that it is quiet.
  virtual unsigned Wait(int timeoutMs, void (*beforeSleep)()) = 0;
};

}  // namespace httpserver
