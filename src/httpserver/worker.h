// One serving thread: its event loop, its share of the listening socket, its
// connections, and a mailbox through which the others hand it connections, so that a
// burst accepted by whichever worker woke first is spread over all of them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "httpserver/accept_state.h"
#include "httpserver/connection.h"
#include "httpserver/event_loop.h"
#include "httpserver/uring_poller.h"

namespace httpserver {

class Worker;

/// Connections handed to a worker by the others: a fixed ring and an eventfd that wakes
/// the worker's loop when the ring stops being empty.
class Mailbox final : public Watcher {
 public:
  explicit Mailbox(Worker& owner) : owner_(owner) {}
  std::error_code Open(EventLoop& loop);
  /// From any thread: false when the ring is full (the caller keeps the connection).
  bool Post(int fd, const sockaddr_in6& peer);
  void OnEvents(uint32_t events) override;

 private:
  static constexpr unsigned kSlots = 256;
  struct Arrival {
    int fd;
    sockaddr_in6 peer;
  };
  Worker& owner_;
  base::UniqueFd wake_;
  std::mutex mutex_;
  Arrival ring_[kSlots];
  unsigned head_ = 0;
  unsigned count_ = 0;
  bool signalled_ = false;  // the eventfd has been written since the ring was last empty
};

class Worker final : public Watcher {
 public:
  Worker(Handler& dispatcher, SocketIo& io, AcceptState& shared, int listenFd,
         const std::string& local, unsigned index);

  /// The loop, the mailbox and the listener's registration.
  std::error_code Open();
  /// Starts the thread, which waits for Go before it serves; fails when the system has
  /// no thread (or no memory for one) to give.
  std::error_code Start();
  /// The workers a burst is spread over (this one among them); `peers` must stay as it
  /// is from Go on.
  void SetPeers(const std::vector<std::unique_ptr<Worker>>& peers) { peers_ = &peers; }
  void Go();

  void OnEvents(uint32_t events) override;  // the listener is ready
  void OnTimer() override;                  // the pause after a temporary failure is over

  /// Ends this loop's registration of the listening socket; for the thread that closes
  /// it, once no worker is inside.
  void DetachListener() { loop_.Detach(listenFd_); }

  /// Serves a connection (counted for this worker already), accepted here or elsewhere.
  void Take(int fd, const sockaddr_in6& peer);

 private:
  void acceptSome();
  void listen();
  void place(int fd, const sockaddr_in6& peer);
  Worker* leastBusy();

  std::unique_ptr<UringIo> uring_;  // before the loop and the context that use it
  EventLoop loop_;
  std::atomic<int> open_{0};  // connections this worker serves or has been handed
  ConnectionContext context_;
  AcceptState& shared_;
  int listenFd_;
  const std::string& local_;
  unsigned index_;
  bool usesUring_ = false;
  Mailbox mailbox_{*this};
  const std::vector<std::unique_ptr<Worker>>* peers_ = nullptr;
  std::atomic<bool> go_{false};
  std::thread thread_;
};

}  // namespace httpserver
