// A worker's io_uring: both the poller of its loop and the socket calls of its
// connections. Completions are turned back into readiness, so that the connection's
// state machine is the same as under epoll: received bytes wait in provided buffers
// until the connection reads them, small answers are copied to a stage and sent by the
// ring, closes go through the ring too.
#pragma once

#include <liburing.h>
#include <netinet/in.h>

#include <cstdint>
#include <system_error>

#include "httpserver/poller.h"
#include "httpserver/socket_io.h"
#include "httpserver/uring_buffers.h"

namespace httpserver {

/// Whether a worker may serve with io_uring: not when MERIDIAN_EVENT_LOOP is "epoll",
/// nor when the kernel lacks, refuses or disables it. Probed once, on first use.
bool UringUsable();

class UringIo final : public Poller, public SocketIo {
 public:
  /// Bytes of one send stage; larger sends go straight to the kernel.
  static constexpr size_t kStageBytes = 16 * 1024;
  /// Stages of one worker: connections sending through the ring at once. Beyond them a
  /// send is the kernel's own call; 32 cover a load of 64 keep-alive connections on two
  /// workers (measured: with 16, one answer in twelve went out by sendmsg).
  static constexpr unsigned kStages = 32;
  /// Received buffers one descriptor may hold unread before its receive is stopped.
  static constexpr unsigned kMaxHeld = 8;
  /// Listening sockets told of in one wake.
  static constexpr unsigned kListeners = 4;

  UringIo() = default;
  ~UringIo() override;

  /// Sets the ring up. It is enabled by the first wait, on the thread that serves it,
  /// which is then the only one that may submit to it.
  std::error_code Open();

  std::error_code Add(int fd, uint32_t events, FdKind kind, Watcher* watcher) override;
  std::error_code Remove(int fd) override;
  void Forget(int fd) override;
  void Detach(int fd) override;
  unsigned Wait(int timeoutMs, void (*beforeSleep)()) override;

  int Accept(int fd, sockaddr_in6& peer) override;
  ssize_t Recv(int fd, char* data, size_t size) override;
  ssize_t Send(int fd, const iovec* pieces, size_t count, bool more) override;
  ssize_t SendFile(int fd, int file, off_t* offset, size_t size) override;
  void ShutdownWrite(int fd) override;
  void Close(int fd) override;

  /// Buffers free in the receive ring, and in it now (tests).
  unsigned FreeBuffers() const { return buffers_.Free(); }
  unsigned RingBuffers() const { return buffers_.InRing(); }
  /// Whether small sends in a quiet turn go straight to the kernel (the default) or are
  /// staged like a busy turn's (tests, to reach either path).
  void SendQuietTurnsDirectly(bool on) { directInQuietTurns_ = on; }

 private:
  struct Slot;
  struct Stage;

  Slot* slotFor(int fd) const;
  io_uring_sqe* sqe(uint8_t op, uint64_t key);
  void submitted();
  void enable();
  void reap();
  void complete(uint64_t data, int res, uint32_t flags);
  void deliver(Watcher* watcher, uint32_t events);

  void armReceive(int fd, Slot& slot);
  void armPoll(int fd, Slot& slot, uint16_t flag, uint32_t mask);
  void cancel(int fd, Slot& slot, uint8_t op);
  void stopStream(int fd, Slot& slot);
  void closeWhenDone(int fd, Slot& slot);
  void received(int fd, Slot& slot, int res, uint32_t flags);
  void sent(int fd, Slot& slot, int res);
  void polled(int fd, Slot& slot, uint8_t op, int res, uint32_t flags);
  void submitStage(Stage& stage);
  void enforceCloseBound();
  void releaseIdlePages();

  void armListenPoll();
  void listenReady();

  io_uring ring_{};
  bool ringUp_ = false;
  bool open_ = false;
  bool enabled_ = false;
  BufferRing buffers_;
  Slot* slots_ = nullptr;
  size_t slotCount_ = 0;
  Stage* stages_ = nullptr;
  char* stageMemory_ = nullptr;
  int listenEpoll_ = -1;
  unsigned listeners_ = 0;
  bool listenPollArmed_ = false;
  unsigned happened_ = 0;  // completions reaped in this wait
  bool directInQuietTurns_ = true;
  bool touched_ = false;   // completions came since the pages were last given back
  unsigned closingStages_ = 0;
};

}  // namespace httpserver
