// One accepted connection as a state machine: bytes in, answers out, close. The event
// loop calls it when its socket is ready; it reads requests one after another, hands
// each to the dispatcher and finishes its answer, until either side closes.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "httpserver/event_loop.h"
#include "httpserver/peer.h"
#include "httpserver/socket_io.h"
#include "httpserver/response_writer.h"

namespace httpserver {

/// After the head, at most this much of a request body is read and dropped.
inline constexpr int64_t kMaxDiscardBytes = 256 * 1024;
/// Size of the read buffers each thread lends to connections with data to parse.
inline constexpr size_t kReadBufferBytes = 16 * 1024;
/// How long a connection that closes with an answer in flight goes on reading, so the
/// client sees the answer instead of a reset.
inline constexpr std::chrono::milliseconds kLingerTime{500};
/// A connection's share of its worker in one turn: this many bytes sent ...
inline constexpr int64_t kSliceBytes = 256 * 1024;
/// ... or this much time, whichever comes first.
inline constexpr int64_t kSliceNanos = 1'000'000;

/// The registration every connection gets, once.
inline constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

/// What the connections of one worker share.
struct ConnectionContext {
  EventLoop& loop;
  SocketIo& io;
  Handler& dispatcher;
  /// The count of open connections that a worker keeps, if any: lowered at each close.
  std::atomic<int>* open = nullptr;
};

class Connection final : public Watcher {
 public:
  /// Takes `fd` over and then Start serves it. The connection registers its socket with
  /// the loop only once it must wait for it, and deletes itself when it closes.
  Connection(ConnectionContext& context, int fd, const sockaddr_in6& peer);

  /// Serves what has already arrived; a new client has usually sent its request by now.
  void Start() { OnEvents(EPOLLIN | EPOLLOUT); }

  void OnEvents(uint32_t events) override;
  void OnTurn() override;
  void OnTimer() override;

  struct Busy;

 private:
  enum class State : uint8_t { kIdle, kServing, kLingering };

  ~Connection() = default;
  void run();
  void begin();
  void finish(bool keep);
  void linger();
  void close();
  void deferTurn();
  bool watch();

  ConnectionContext& context_;
  Busy* busy_ = nullptr;  // only while a request is in progress
  int fd_;
  State state_ = State::kIdle;
  // Bits and a compact address: an idle connection is one 64-byte allocation.
  bool readable_ : 1 = true;  // edge-triggered: set by EPOLLIN, cleared by a short read
  bool writable_ : 1 = true;
  bool peerClosed_ : 1 = false;   // EPOLLRDHUP, EPOLLHUP or EPOLLERR has been seen
  bool turnPending_ : 1 = false;  // the loop holds a deferred turn for this connection
  bool lingerOver_ : 1 = false;
  bool watched_ : 1 = false;  // registered with the loop
  PeerAddress peer_;
};

}  // namespace httpserver
