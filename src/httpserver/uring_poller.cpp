#include "httpserver/uring_poller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/errors.h"
#include "httpserver/event_loop.h"

namespace httpserver {
namespace {

// Submission entries; the completion queue is larger, since one multishot receive per
// connection may complete many times between two waits.
constexpr unsigned kSubmissionEntries = 256;
constexpr unsigned kCompletionEntries = 8192;
// Slots are indexed by descriptor; a descriptor past the table is served by the
// kernel's plain calls and cannot be registered.
constexpr size_t kMaxSlots = size_t{1} << 20;
// Below this many free buffers, a descriptor that starts receiving again waits for
// readiness instead, and reads with recv(2): a few connections that do not read what
// they are sent must not leave the others without buffers.
constexpr unsigned kLowBuffers = BufferRing::kCount / 4;
// A closed connection whose staged answer is still not sent after this long is cut off,
// so that a peer that never reads cannot hold a stage for ever.
constexpr int64_t kCloseBoundMs = 10'000;
// How often a wait looks at that bound while stages of closed connections are in flight.
constexpr int kCloseCheckMs = 1000;
constexpr int kAcceptFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
// In a turn of at most this many completions, a waiting connection's answer is sent at
// once with the kernel's own call. A lone answer reaches its client sooner that way than
// copied to a stage and submitted at the turn's end (paced /second: 1.5 to 2 µs of about
// 44); in a busy turn the answers go out together in one submission. A new connection
// answered at once stays staged: its close follows in the same submission.
constexpr unsigned kDirectSendEvents = 1;

// What an operation was, in the top half of its user data; the bottom half is the
// descriptor (or the listener's accept entry).
enum Op : uint8_t {
  kReceive = 1,  // multishot recv into the buffer ring
  kPollIn,       // one readiness poll, while buffers are short
  kPollOut,      // one writability poll, after the kernel refused a direct send
  kSend,         // a stage
  kCancel,
  kWakePoll,    // multishot poll of a registered wake descriptor
  kListenPoll,  // one poll of the epoll instance that the listening sockets wait in
  kIgnored,     // close, shutdown, nop: nothing follows from their completion
};

uint64_t userData(uint8_t op, uint64_t key) { return (uint64_t{op} << 32) | (key & 0xffffffff); }

// Slot flags.
constexpr uint16_t kRegistered = 1 << 0;
constexpr uint16_t kReceiving = 1 << 1;  // the multishot receive is in flight
constexpr uint16_t kPollingIn = 1 << 2;
constexpr uint16_t kPollingOut = 1 << 3;
constexpr uint16_t kWantOut = 1 << 4;       // a send was refused: EPOLLOUT is owed
constexpr uint16_t kEnded = 1 << 5;         // the end of the stream, or an error, is held
constexpr uint16_t kClosing = 1 << 6;       // closes once nothing is in flight
constexpr uint16_t kShutdownOwed = 1 << 7;  // shuts down writing once the stage is sent
constexpr uint16_t kCancelling = 1 << 8;    // the receive's cancel is on its way
constexpr uint16_t kWake = 1 << 9;
constexpr uint16_t kStopped = 1 << 10;  // nothing is delivered any more

// A wait at least this long that ends with nothing done means a burst is over (the
// loop's own quiet time is a quarter of a second).
constexpr int kReleaseAfterMs = 200;

// The flags to try, best first: one issuer whose completions run when it waits, and a
// batch that goes on after a failed entry; then what older kernels take.
constexpr unsigned kSetupFlags[] = {
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL,
    IORING_SETUP_SUBMIT_ALL,
    0,
};

int setUp(io_uring& ring, unsigned extra) {
  int rc = -EINVAL;
  for (unsigned flags : kSetupFlags) {
    io_uring_params params{};
    params.flags = flags | extra | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    rc = io_uring_queue_init_params(kSubmissionEntries, &ring, &params);
    if (rc != -EINVAL) return rc;
  }
  return rc;
}

}  // namespace

// Per descriptor: what it is registered as, what is in flight on it, what it received.
// 16 bytes: each worker's table is indexed by descriptor, so an idle connection touches
// one slot in every worker's table.
struct UringIo::Slot {
  Watcher* watcher;
  BufferRing::Chain held;
  uint8_t error;  // the errno that ended the stream or a staged send
  uint16_t flags;
  uint8_t stage;  // one more than the index of its stage; 0 for none
  uint8_t ops;    // operations whose last completion has not come yet
};

struct UringIo::Stage {
  char* data;
  uint32_t size;
  uint32_t sent;
  int fd;
  bool inUse;
  bool more;
  io_uring_sqe* unsubmitted;  // its entry, while more bytes may still join it
  int64_t closeBy;            // once its connection is closed
};

bool UringUsable() {
  static const bool usable = [] {
    const char* choice = std::getenv("MERIDIAN_EVENT_LOOP");
    if (choice != nullptr && std::strcmp(choice, "epoll") == 0) return false;
    io_uring ring{};
    if (setUp(ring, 0) < 0) return false;
    bool works = false;
    if (io_uring_sqe* e = io_uring_get_sqe(&ring)) {
      io_uring_prep_nop(e);
      io_uring_cqe* cqe = nullptr;
      works = io_uring_submit_and_wait(&ring, 1) >= 0 && io_uring_peek_cqe(&ring, &cqe) == 0 &&
              cqe->res == 0;
    }
    if (works) {
      BufferRing buffers;
      works = !buffers.Open(ring);
    }
    io_uring_queue_exit(&ring);
    return works;
  }();
  return usable;
}

UringIo::~UringIo() {
  if (ringUp_) io_uring_queue_exit(&ring_);
  if (slots_ != nullptr) ::munmap(slots_, slotCount_ * sizeof(Slot));
  if (stageMemory_ != nullptr) ::munmap(stageMemory_, size_t{kStages} * kStageBytes);
  delete[] stages_;
  if (listenEpoll_ >= 0) ::close(listenEpoll_);
}

std::error_code UringIo::Open() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  slotCount_ =
      limit.rlim_max == RLIM_INFINITY ? kMaxSlots : std::min<size_t>(limit.rlim_max, kMaxSlots);
  // Untouched pages cost nothing: the table grows with the descriptors in use.
  void* at = ::mmap(nullptr, slotCount_ * sizeof(Slot), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return base::LastError();
  slots_ = static_cast<Slot*>(at);
  at = ::mmap(nullptr, size_t{kStages} * kStageBytes, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return base::LastError();
  stageMemory_ = static_cast<char*>(at);
  stages_ = new (std::nothrow) Stage[kStages]{};
  if (stages_ == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  for (unsigned i = 0; i < kStages; ++i) stages_[i].data = stageMemory_ + size_t{i} * kStageBytes;
  listenEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (listenEpoll_ < 0) return base::LastError();

  // Disabled until the serving thread's first wait, which makes it the single issuer.
  if (int rc = setUp(ring_, IORING_SETUP_R_DISABLED); rc < 0) {
    return std::error_code(-rc, std::system_category());
  }
  ringUp_ = true;
  if (std::error_code ec = buffers_.Open(ring_)) return ec;
  // Only a ring that is whole serves; until then every call is the kernel's plain one.
  open_ = true;
  return {};
}

void UringIo::enable() {
  enabled_ = true;
  // liburing 2.3 declares io_uring_enable_rings but does not export it.
  (void)::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0);
  // Saves looking the ring up on every enter; without it the enters still work.
  (void)io_uring_register_ring_fd(&ring_);
}

UringIo::Slot* UringIo::slotFor(int fd) const {
  if (!open_ || fd < 0 || static_cast<size_t>(fd) >= slotCount_) return nullptr;
  return &slots_[fd];
}

io_uring_sqe* UringIo::sqe(uint8_t op, uint64_t key) {
  io_uring_sqe* e = io_uring_get_sqe(&ring_);
  while (e == nullptr) {
    // The queue is full: what is in it goes now, to make room.
    if (!enabled_) enable();
    (void)io_uring_submit(&ring_);
    submitted();
    e = io_uring_get_sqe(&ring_);
  }
  io_uring_sqe_set_data64(e, userData(op, key));
  return e;
}

void UringIo::submitted() {
  for (unsigned i = 0; i < kStages; ++i) stages_[i].unsubmitted = nullptr;
}

// --- registration -----------------------------------------------------------------------

std::error_code UringIo::Add(int fd, uint32_t events, FdKind kind, Watcher* watcher) {
  if (kind == FdKind::kListener) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = watcher;
    if (::epoll_ctl(listenEpoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return base::LastError();
    ++listeners_;
    if (!listenPollArmed_) armListenPoll();
    return {};
  }
  Slot* slot = slotFor(fd);
  if (slot == nullptr) return std::make_error_code(std::errc::too_many_files_open);
  if (slot->flags & kRegistered) return std::make_error_code(std::errc::file_exists);
  slot->watcher = watcher;
  slot->flags = static_cast<uint16_t>(
      (slot->flags & (kReceiving | kPollingIn | kPollingOut | kEnded | kCancelling | kWantOut)) |
      kRegistered);
  static_assert(sizeof(void*) != 8 || sizeof(Slot) <= 16, "slots stay small");
  if (kind == FdKind::kWake) {
    slot->flags |= kWake;
    io_uring_sqe* e = sqe(kWakePoll, fd);
    io_uring_prep_poll_multishot(e, fd, POLLIN);
    io_uring_sqe_set_data64(e, userData(kWakePoll, fd));
    ++slot->ops;
  } else {
    if (!(slot->flags & (kReceiving | kEnded))) armReceive(fd, *slot);
    // A socket registered only once it must wait may have been refused a send before:
    // as epoll's registration would, this one tells when it takes more.
    if ((slot->flags & kWantOut) && slot->stage == 0 && !(slot->flags & kPollingOut)) {
      armPoll(fd, *slot, kPollingOut, POLLOUT);
    }
  }
  return {};
}

std::error_code UringIo::Remove(int fd) {
  Slot* slot = slotFor(fd);
  if (slot == nullptr || !(slot->flags & kRegistered)) {
    // Not a stream of this ring's: a listening socket, if any.
    if (::epoll_ctl(listenEpoll_, EPOLL_CTL_DEL, fd, nullptr) != 0) return base::LastError();
    --listeners_;
    return {};
  }
  stopStream(fd, *slot);
  slot->flags &= static_cast<uint16_t>(~(kRegistered | kWake));
  return {};
}

void UringIo::Forget(int fd) {
  if (Slot* slot = slotFor(fd); slot != nullptr && (slot->flags & kRegistered)) {
    stopStream(fd, *slot);
  }
}

// Nothing more is delivered for `fd`; what is armed on it is cancelled. Bytes still
// held stay readable, and a stage in flight goes on.
void UringIo::stopStream(int fd, Slot& slot) {
  if (slot.flags & kStopped) return;
  slot.flags |= kStopped;
  slot.watcher = nullptr;
  if (slot.flags & kWake) cancel(fd, slot, kWakePoll);
  if ((slot.flags & kReceiving) && !(slot.flags & kCancelling)) {
    slot.flags |= kCancelling;
    cancel(fd, slot, kReceive);
  }
  if (slot.flags & kPollingIn) cancel(fd, slot, kPollIn);
  if (slot.flags & kPollingOut) cancel(fd, slot, kPollOut);
}

void UringIo::cancel(int fd, Slot& slot, uint8_t op) {
  io_uring_sqe* e = sqe(kCancel, fd);
  io_uring_prep_cancel64(e, userData(op, fd), 0);
  io_uring_sqe_set_data64(e, userData(kCancel, fd));
  ++slot.ops;
}

// Only listening sockets are shared with other threads; the epoll instance they wait in
// takes its removal from any thread.
void UringIo::Detach(int fd) { (void)::epoll_ctl(listenEpoll_, EPOLL_CTL_DEL, fd, nullptr); }

// --- receiving ----------------------------------------------------------------------------

void UringIo::armReceive(int fd, Slot& slot) {
  if (buffers_.Free() < kLowBuffers) {
    if (!(slot.flags & kPollingIn)) armPoll(fd, slot, kPollingIn, POLLIN | POLLRDHUP);
    return;
  }
  io_uring_sqe* e = sqe(kReceive, fd);
  io_uring_prep_recv_multishot(e, fd, nullptr, 0, 0);
  e->flags |= IOSQE_BUFFER_SELECT;
  e->buf_group = BufferRing::kGroup;
  io_uring_sqe_set_data64(e, userData(kReceive, fd));
  slot.flags |= kReceiving;
  ++slot.ops;
}

void UringIo::armPoll(int fd, Slot& slot, uint16_t flag, uint32_t mask) {
  const uint8_t op = flag == kPollingIn ? kPollIn : kPollOut;
  io_uring_sqe* e = sqe(op, fd);
  io_uring_prep_poll_add(e, fd, mask);
  io_uring_sqe_set_data64(e, userData(op, fd));
  slot.flags |= flag;
  ++slot.ops;
}

ssize_t UringIo::Recv(int fd, char* data, size_t size) {
  Slot* slot = slotFor(fd);
  if (slot == nullptr || !(slot->flags & kRegistered)) return ::recv(fd, data, size, 0);
  size_t got = buffers_.Take(slot->held, data, size);
  if (got == size) return static_cast<ssize_t>(got);
  if (slot->held.count == 0 && (slot->flags & kEnded)) {
    if (got > 0 || slot->error == 0) return static_cast<ssize_t>(got);
    errno = slot->error;
    return -1;
  }
  if (slot->flags & kReceiving) {
    if (got > 0) return static_cast<ssize_t>(got);
    errno = EAGAIN;
    return -1;
  }
  // Nothing armed that takes bytes (never armed, stopped for holding too much, or
  // short of buffers): the socket is read directly, and watched again once empty.
  // A short read tells the caller to wait for the next edge, which only an armed
  // receive brings (at once, for bytes or an end still in the socket).
  ssize_t n = ::recv(fd, data + got, size - got, 0);
  if (n > 0 && static_cast<size_t>(n) == size - got) return static_cast<ssize_t>(size);
  const int err = errno;
  if (n == 0 && got == 0) {
    slot->flags |= kEnded;  // told now; nothing is owed
  } else if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK) {
    armReceive(fd, *slot);
  }
  if (n > 0) return static_cast<ssize_t>(got) + n;
  if (n == 0 || got > 0) return static_cast<ssize_t>(got);
  errno = err == EWOULDBLOCK ? EAGAIN : err;
  return -1;
}

void UringIo::received(int fd, Slot& slot, int res, uint32_t flags) {
  if (flags & IORING_CQE_F_BUFFER) {
    buffers_.Taken();
    const auto id = static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
    if (res > 0 && !(slot.flags & kClosing)) {
      buffers_.Hold(slot.held, id, static_cast<uint32_t>(res));
    } else {
      buffers_.GiveBack(id);
    }
  }
  if (!(flags & IORING_CQE_F_MORE)) {
    slot.flags &= static_cast<uint16_t>(~(kReceiving | kCancelling));
    --slot.ops;
    if (res == 0) {
      slot.flags |= kEnded;
    } else if (res < 0 && res != -ENOBUFS && res != -ECANCELED) {
      slot.flags |= kEnded;
      slot.error = static_cast<uint8_t>(-res);
    }
  } else if (slot.held.count >= kMaxHeld && !(slot.flags & kCancelling)) {
    // Its reader is behind: the rest waits in the socket, where the peer feels it.
    slot.flags |= kCancelling;
    cancel(fd, slot, kReceive);
  }
  if (slot.flags & kClosing) {
    closeWhenDone(fd, slot);
    return;
  }
  // New bytes, the end, or a receive that stopped: the reader reads and, when the
  // socket is empty, arms it again.
  uint32_t events = EPOLLIN;
  if (slot.flags & kEnded) events |= EPOLLRDHUP;
  deliver(slot.watcher, events);
}

// --- sending ------------------------------------------------------------------------------

ssize_t UringIo::Send(int fd, const iovec* pieces, size_t count, bool more) {
  Slot* slot = slotFor(fd);
  // A socket not registered yet sends through the ring too (a new client answered at
  // once): its watcher, once it has one, hears of what was owed.
  if (slot == nullptr) return KernelIo().Send(fd, pieces, count, more);
  // A reset seen by the receive, or a staged send the kernel refused: the socket takes
  // nothing more, as the kernel's own send would say.
  if (slot->error != 0) {
    errno = slot->error;
    return -1;
  }
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (total == 0) return 0;
  Stage* stage = slot->stage != 0 ? &stages_[slot->stage - 1] : nullptr;
  if (stage != nullptr && (stage->unsubmitted == nullptr || stage->size == kStageBytes)) {
    // Bytes go out in order: these wait for the stage to be sent.
    slot->flags |= kWantOut;
    errno = EAGAIN;
    return -1;
  }
  const bool direct = (directInQuietTurns_ && happened_ <= kDirectSendEvents &&
                      (slot->flags & kRegistered)) ||
                     total >= kStageBytes;
  if (stage == nullptr && !direct && !(slot->flags & kPollingOut)) {
    for (unsigned i = 0; i < kStages && stage == nullptr; ++i) {
      if (!stages_[i].inUse) stage = &stages_[i];
    }
    if (stage != nullptr) {
      *stage = Stage{stage->data, 0, 0, fd, true, more, nullptr, 0};
      slot->stage = static_cast<uint8_t>(stage - stages_ + 1);
      ++slot->ops;
    }
  }
  if (stage == nullptr) {
    // A quiet turn, a large send, or no stage free: the kernel takes what fits now.
    ssize_t n = KernelIo().Send(fd, pieces, count, more);
    if ((n >= 0 && static_cast<size_t>(n) < total) || (n < 0 && errno == EAGAIN)) {
      const int saved = errno;
      if (!(slot->flags & kPollingOut)) armPoll(fd, *slot, kPollingOut, POLLOUT);
      errno = saved;
    }
    return n;
  }
  size_t copied = 0;
  for (size_t i = 0; i < count && stage->size < kStageBytes; ++i) {
    size_t n = std::min<size_t>(pieces[i].iov_len, kStageBytes - stage->size);
    std::memcpy(stage->data + stage->size, pieces[i].iov_base, n);
    stage->size += static_cast<uint32_t>(n);
    copied += n;
  }
  stage->more = more;
  if (copied < total) slot->flags |= kWantOut;
  submitStage(*stage);
  return static_cast<ssize_t>(copied);
}

// Puts the stage's unsent bytes in a send entry, or stretches the entry that is still
// waiting to be submitted over the bytes just added.
void UringIo::submitStage(Stage& stage) {
  const unsigned flags = MSG_NOSIGNAL | (stage.more ? MSG_MORE : 0);
  if (stage.unsubmitted == nullptr) {
    stage.unsubmitted = sqe(kSend, stage.fd);
    io_uring_prep_send(stage.unsubmitted, stage.fd, stage.data + stage.sent,
                       stage.size - stage.sent, static_cast<int>(flags));
    io_uring_sqe_set_data64(stage.unsubmitted, userData(kSend, stage.fd));
  } else {
    stage.unsubmitted->len = stage.size - stage.sent;
    stage.unsubmitted->msg_flags = flags;
  }
}

void UringIo::sent(int fd, Slot& slot, int res) {
  Stage& stage = stages_[slot.stage - 1];
  if (res > 0) {
    stage.sent += static_cast<uint32_t>(res);
    if (stage.sent < stage.size) {
      submitStage(stage);  // a short send: the rest goes after it
      return;
    }
  } else if (slot.error == 0) {
    slot.error = static_cast<uint8_t>(res < 0 ? -res : EPIPE);
  }
  if (stage.closeBy != 0) --closingStages_;
  stage.inUse = false;
  slot.stage = 0;
  --slot.ops;
  if (slot.flags & kShutdownOwed) {
    slot.flags &= static_cast<uint16_t>(~kShutdownOwed);
    io_uring_prep_shutdown(sqe(kIgnored, fd), fd, SHUT_WR);
  }
  if (slot.flags & kClosing) {
    closeWhenDone(fd, slot);
    return;
  }
  if (slot.flags & kWantOut) {
    slot.flags &= static_cast<uint16_t>(~kWantOut);
    deliver(slot.watcher, res > 0 ? EPOLLOUT : EPOLLOUT | EPOLLERR);
  }
}

ssize_t UringIo::SendFile(int fd, int file, off_t* offset, size_t size) {
  Slot* slot = slotFor(fd);
  if (slot == nullptr) return ::sendfile(fd, file, offset, size);
  if (slot->stage != 0) {
    // The file's bytes follow the staged ones.
    slot->flags |= kWantOut;
    errno = EAGAIN;
    return -1;
  }
  ssize_t n = ::sendfile(fd, file, offset, size);
  if (n < 0 && errno == EAGAIN) {
    if (!(slot->flags & kPollingOut)) armPoll(fd, *slot, kPollingOut, POLLOUT);
    errno = EAGAIN;
  }
  return n;
}

void UringIo::polled(int fd, Slot& slot, uint8_t op, int res, uint32_t flags) {
  if (op == kWakePoll) {
    if (flags & IORING_CQE_F_MORE) {
      deliver(slot.watcher, EPOLLIN);
      return;
    }
    --slot.ops;
    if ((slot.flags & kWake) && slot.watcher != nullptr) {
      io_uring_sqe* e = sqe(kWakePoll, fd);
      io_uring_prep_poll_multishot(e, fd, POLLIN);
      io_uring_sqe_set_data64(e, userData(kWakePoll, fd));
      ++slot.ops;
      if (res > 0) deliver(slot.watcher, EPOLLIN);
    }
    if (slot.flags & kClosing) closeWhenDone(fd, slot);
    return;
  }
  slot.flags &= static_cast<uint16_t>(op == kPollIn ? ~kPollingIn : ~kPollingOut);
  --slot.ops;
  if (slot.flags & kClosing) {
    closeWhenDone(fd, slot);
    return;
  }
  if (res == -ECANCELED) return;
  // poll(2)'s bits have epoll's values.
  uint32_t events = res > 0 ? static_cast<uint32_t>(res) : (EPOLLERR | EPOLLHUP);
  events |= op == kPollIn ? EPOLLIN : EPOLLOUT;
  deliver(slot.watcher, events);
}

// --- closing ------------------------------------------------------------------------------

void UringIo::ShutdownWrite(int fd) {
  Slot* slot = slotFor(fd);
  if (slot == nullptr) {
    (void)::shutdown(fd, SHUT_WR);
  } else if (slot->stage != 0) {
    slot->flags |= kShutdownOwed;  // after the staged bytes
  } else {
    io_uring_prep_shutdown(sqe(kIgnored, fd), fd, SHUT_WR);
  }
}

void UringIo::Close(int fd) {
  Slot* slot = slotFor(fd);
  if (slot == nullptr) {
    ::close(fd);
    return;
  }
  stopStream(fd, *slot);
  buffers_.Drop(slot->held);
  slot->flags |= kClosing;
  if (slot->stage != 0) {
    Stage& stage = stages_[slot->stage - 1];
    stage.closeBy = EventLoop::NowMs() + kCloseBoundMs;
    ++closingStages_;
  }
  closeWhenDone(fd, *slot);
}

// The descriptor closes once no operation on it is left, so that no completion can come
// for its number after the number is given to another.
void UringIo::closeWhenDone(int fd, Slot& slot) {
  buffers_.Drop(slot.held);
  if (slot.ops != 0) return;
  slot = Slot{};
  io_uring_prep_close(sqe(kIgnored, fd), fd);
}

// A peer that reads nothing would keep its stage for ever: after the bound its socket
// is shut down, which ends the send, and with it the wait to close.
void UringIo::enforceCloseBound() {
  if (closingStages_ == 0) return;
  const int64_t now = EventLoop::NowMs();
  for (unsigned i = 0; i < kStages; ++i) {
    Stage& stage = stages_[i];
    if (stage.inUse && stage.closeBy != 0 && stage.closeBy <= now) {
      stage.closeBy = std::numeric_limits<int64_t>::max();
      (void)::shutdown(stage.fd, SHUT_RDWR);
    }
  }
}

// --- accepting ----------------------------------------------------------------------------

// Listening sockets wait in an epoll instance of this worker's, which the ring polls: no
// operation of the ring holds a listening socket, so one that is closed (by another
// thread, or as the process ends) stops listening at once, as under epoll, and a closed
// socket's number is never touched again.
void UringIo::armListenPoll() {
  io_uring_sqe* e = sqe(kListenPoll, 0);
  io_uring_prep_poll_add(e, listenEpoll_, POLLIN);
  io_uring_sqe_set_data64(e, userData(kListenPoll, 0));
  listenPollArmed_ = true;
}

void UringIo::listenReady() {
  listenPollArmed_ = false;
  epoll_event events[kListeners];
  int n = ::epoll_wait(listenEpoll_, events, kListeners, 0);
  for (int i = 0; i < n; ++i) deliver(static_cast<Watcher*>(events[i].data.ptr), events[i].events);
  // Level-triggered: a socket still ready (its worker took its share for this turn)
  // completes the next poll at once.
  if (listeners_ > 0 && !listenPollArmed_) armListenPoll();
}

int UringIo::Accept(int fd, sockaddr_in6& peer) {
  socklen_t length = sizeof peer;
  return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, kAcceptFlags);
}

// --- waiting ------------------------------------------------------------------------------

void UringIo::deliver(Watcher* watcher, uint32_t events) {
  if (watcher != nullptr) watcher->OnEvents(events);
}

unsigned UringIo::Wait(int timeoutMs, void (*beforeSleep)()) {
  if (!enabled_) enable();
  enforceCloseBound();
  if (closingStages_ > 0) timeoutMs = std::min(timeoutMs, kCloseCheckMs);
  buffers_.EndTurn();
  // Answers of this turn leave before the log is written: a client waits for them, no
  // one waits for the log.
  if (io_uring_sq_ready(&ring_) > 0) {
    (void)io_uring_submit(&ring_);
    submitted();
  }
  beforeSleep();
  happened_ = 0;
  // With completions waiting already there is nothing to wait for: this turn's entries
  // went out above.
  if (io_uring_cq_ready(&ring_) == 0) {
    if (timeoutMs == 0) {
      (void)io_uring_submit_and_get_events(&ring_);
    } else {
      __kernel_timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000LL};
      io_uring_cqe* cqe = nullptr;
      (void)io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
    }
  }
  submitted();
  reap();
  if (happened_ > 0) {
    touched_ = true;
  } else if (touched_ && timeoutMs >= kReleaseAfterMs) {
    // A wait this long ran out with nothing to do: the burst is over, and the pages of
    // the buffers and stages it touched go back to the system, as the heap's do.
    releaseIdlePages();
    touched_ = false;
  }
  return happened_;
}

void UringIo::releaseIdlePages() {
  buffers_.ReleaseIdle();
  // Runs of stages not in use, each in one call.
  for (unsigned i = 0; i < kStages;) {
    if (stages_[i].inUse) {
      ++i;
      continue;
    }
    unsigned end = i;
    while (end < kStages && !stages_[end].inUse) ++end;
    (void)::madvise(stages_[i].data, size_t{end - i} * kStageBytes, MADV_DONTNEED);
    i = end;
  }
}

void UringIo::reap() {
  io_uring_cqe* cqe = nullptr;
  while (io_uring_cq_ready(&ring_) > 0 && io_uring_peek_cqe(&ring_, &cqe) == 0) {
    ++happened_;  // a completion is work too, even one that calls no watcher
    const uint64_t data = cqe->user_data;
    const int res = cqe->res;
    const uint32_t flags = cqe->flags;
    io_uring_cqe_seen(&ring_, cqe);
    complete(data, res, flags);
  }
}

void UringIo::complete(uint64_t data, int res, uint32_t flags) {
  const auto op = static_cast<uint8_t>(data >> 32);
  const auto key = static_cast<uint32_t>(data);
  if (op == kListenPoll) {
    listenReady();
    return;
  }
  if (op == kIgnored) return;
  const int fd = static_cast<int>(key);
  Slot& slot = slots_[fd];
  switch (op) {
    case kReceive:
      received(fd, slot, res, flags);
      return;
    case kSend:
      sent(fd, slot, res);
      return;
    case kPollIn:
    case kPollOut:
    case kWakePoll:
      polled(fd, slot, op, res, flags);
      return;
    case kCancel:
      --slot.ops;
      if (slot.flags & kClosing) closeWhenDone(fd, slot);
      return;
    default:
      return;
  }
}

}  // namespace httpserver
