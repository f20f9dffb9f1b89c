#include "httpserver/uring_poller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "httpserver/event_loop.h"
#include "support/loopback.h"

namespace httpserver {
namespace {

void noLog() {}

// Records what the ring tells a descriptor's watcher.
struct Recorder final : Watcher {
  uint32_t seen = 0;
  int calls = 0;
  std::function<void()> onEvents;
  void OnEvents(uint32_t events) override {
    seen |= events;
    ++calls;
    if (onEvents) onEvents();
  }
};

class UringIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UringUsable()) GTEST_SKIP() << "io_uring is not usable here";
    ASSERT_FALSE(io.Open());
    // These tests reach the ring's own paths; quiet turns' direct sends are checked where
    // they say so.
    io.SendQuietTurnsDirectly(false);
  }

  // Waits (a bounded number of turns) until `done` holds.
  bool turnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) io.Wait(20, noLog);
    return done();
  }

  static void pair(int fds[2]) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  }

  // Everything `fd` gives until its end, waiting for it for a few seconds at most.
  static std::string readToEnd(int fd) {
    std::string out;
    char buffer[65536];
    for (int idle = 0; idle < 500;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return out;
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        idle = 0;
      } else {
        ++idle;
        ::usleep(10'000);
      }
    }
    return out + "<no end>";
  }

  // Sends all of `bytes` through the ring's Send, as a connection does: what is not
  // taken waits for EPOLLOUT.
  void sendAll(int fd, Recorder& watcher, const std::string& bytes, bool more) {
    size_t done = 0;
    while (done < bytes.size()) {
      iovec piece{const_cast<char*>(bytes.data() + done), bytes.size() - done};
      ssize_t n = io.Send(fd, &piece, 1, more);
      if (n > 0) done += static_cast<size_t>(n);
      if (done == bytes.size()) return;
      ASSERT_TRUE(n > 0 || errno == EAGAIN) << errno;
      watcher.seen = 0;
      if (mustWait) mustWait();
      ASSERT_TRUE(turnUntil([&] { return (watcher.seen & EPOLLOUT) != 0; }));
    }
  }

  UringIo io;
  // Called before each wait for EPOLLOUT: a connection registers only once it must wait.
  std::function<void()> mustWait;
};

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// A temporary file holding `content`.
int fileWith(const std::string& content) {
  FILE* f = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fflush(f);
  return ::dup(::fileno(f));  // the FILE is leaked on purpose: the test is short
}

struct OrderCase {
  const char* name;
  size_t head;  // sent first (staged when small, direct when large)
  size_t file;  // then sent from a file
  size_t tail;  // then staged just before the close
  bool lazy;    // registered only once a send is refused, as a connection is
};

// Each case with small sends staged, and with a quiet turn's sent straight away.
class StagedOrder : public UringIoTest,
                    public ::testing::WithParamInterface<std::tuple<OrderCase, bool>> {};

// Whatever path each piece takes, the peer gets the pieces whole and in order, and the
// close comes after the last of them.
TEST_P(StagedOrder, PeerGetsEveryByteInOrderBeforeTheClose) {
  const OrderCase& c = std::get<0>(GetParam());
  io.SendQuietTurnsDirectly(std::get<1>(GetParam()));
  int fds[2];
  pair(fds);
  Recorder watcher;
  bool registered = false;
  mustWait = [&] {
    if (!registered) {
      ASSERT_FALSE(io.Add(fds[0], EPOLLIN | EPOLLOUT | EPOLLET, FdKind::kStream, &watcher));
    }
    registered = true;
  };
  if (!c.lazy) mustWait();
  // The peer reads as the bytes come, as a client does: a big file fills the socket.
  std::string got;
  std::jthread peer([&] { got = readToEnd(fds[1]); });

  const std::string head = pattern(c.head, 'a'), body = pattern(c.file, 'k'),
                    tail = pattern(c.tail, 'A');
  sendAll(fds[0], watcher, head, true);
  ssize_t n = 0;

  int file = fileWith(body);
  off_t offset = 0;
  while (static_cast<size_t>(offset) < body.size()) {
    n = io.SendFile(fds[0], file, &offset, body.size() - static_cast<size_t>(offset));
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      watcher.seen = 0;
      mustWait();
      ASSERT_TRUE(turnUntil([&] { return (watcher.seen & EPOLLOUT) != 0; }));
    }
  }
  ::close(file);
  sendAll(fds[0], watcher, tail, false);
  io.Forget(fds[0]);
  io.Close(fds[0]);
  for (int i = 0; i < 5; ++i) io.Wait(10, noLog);  // the staged tail, then the close

  peer.join();
  EXPECT_TRUE(got == head + body + tail);
  ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StagedOrder,
    ::testing::Combine(::testing::Values(
        OrderCase{"StagedHeadThenFile", 200, 30000, 100, false},
        OrderCase{"FullStageThenFile", UringIo::kStageBytes - 1, 5000, 10, false},
        OrderCase{"DirectHeadThenFile", 3 * UringIo::kStageBytes, 1000, 4000, false},
        OrderCase{"NoFileStagedTail", 10, 0, UringIo::kStageBytes - 1, false},
        // Never registered: the answer and the close go through the ring all the same.
        OrderCase{"UnregisteredStagedAnswer", 300, 0, 200, true},
        // Registered once the socket is full: the registration tells when it takes more.
        OrderCase{"LazyStagedHeadThenBigFile", 200, 8 << 20, 100, true},
        OrderCase{"LazyDirectHeadThenBigFile", 3 * UringIo::kStageBytes, 8 << 20, 10, true}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "QuietTurn" : "");
    });

// A connection whose input is never read holds a few buffers at most; the others keep
// receiving, and the unread input, once read, is all there and in order.
TEST_F(UringIoTest, UnreadConnectionDoesNotStarveTheOthers) {
  int greedy[2], quiet[2];
  pair(greedy);
  pair(quiet);
  Recorder unread, reader;
  ASSERT_FALSE(io.Add(greedy[0], EPOLLIN | EPOLLET, FdKind::kStream, &unread));
  ASSERT_FALSE(io.Add(quiet[0], EPOLLIN | EPOLLET, FdKind::kStream, &reader));

  // More than the whole ring's worth, written as the socket takes it.
  const std::string flood = pattern(4 * BufferRing::kCount * BufferRing::kBytes, '0');
  size_t written = 0;
  for (int turn = 0; turn < 400 && written < flood.size(); ++turn) {
    ssize_t n = ::send(greedy[1], flood.data() + written, flood.size() - written, MSG_NOSIGNAL);
    if (n > 0) written += static_cast<size_t>(n);
    io.Wait(1, noLog);
  }
  EXPECT_GE(io.FreeBuffers(), BufferRing::kCount / 2);

  ASSERT_EQ(::send(quiet[1], "hello", 5, 0), 5);
  ASSERT_TRUE(turnUntil([&] { return (reader.seen & EPOLLIN) != 0; }));
  char got[16];
  ASSERT_EQ(io.Recv(quiet[0], got, sizeof got), 5);
  EXPECT_EQ(std::string(got, 5), "hello");

  // The held input and what waited in the socket, read through the same calls.
  std::string read;
  char buffer[16384];
  for (int turn = 0; turn < 4000 && read.size() < flood.size(); ++turn) {
    ssize_t n = io.Recv(greedy[0], buffer, sizeof buffer);
    if (n > 0) {
      read.append(buffer, static_cast<size_t>(n));
    } else {
      ASSERT_EQ(errno, EAGAIN);
      if (written < flood.size()) {
        ssize_t m = ::send(greedy[1], flood.data() + written, flood.size() - written, MSG_NOSIGNAL);
        if (m > 0) written += static_cast<size_t>(m);
      }
      io.Wait(5, noLog);
    }
  }
  EXPECT_EQ(written, flood.size());
  EXPECT_TRUE(read == flood.substr(0, written)) << "read " << read.size() << " of " << written;
  for (int* fds : {greedy, quiet}) {
    io.Forget(fds[0]);
    io.Close(fds[0]);
    ::close(fds[1]);
  }
  turnUntil([&] { return io.FreeBuffers() == BufferRing::kCount; });
  EXPECT_EQ(io.FreeBuffers(), BufferRing::kCount);
}

// The listener's watcher hears of every connection while it is registered (accepting
// what it hears of, with the peer's address), and of none once it is removed.
// A light load keeps only a few buffers in the ring; a burst of arrivals beyond them is
// read whole and in order all the same (what found no buffer is read from the socket),
// the ring grows for the next, and after a quiet spell it is small again.
TEST_F(UringIoTest, BurstBeyondWhatTheRingHoldsLosesNothing) {
  constexpr int kPeers = 64;
  int fds[kPeers][2];
  Recorder watchers[kPeers];
  std::string expected[kPeers], got[kPeers];
  for (int i = 0; i < kPeers; ++i) {
    pair(fds[i]);
    ASSERT_FALSE(io.Add(fds[i][0], EPOLLIN | EPOLLET, FdKind::kStream, &watchers[i]));
  }
  auto readAll = [&] {
    char buffer[512];
    for (int i = 0; i < kPeers; ++i) {
      for (ssize_t n; (n = io.Recv(fds[i][0], buffer, sizeof buffer)) > 0;) {
        got[i].append(buffer, static_cast<size_t>(n));
      }
    }
  };
  auto allArrived = [&] {
    readAll();
    for (int i = 0; i < kPeers; ++i) {
      if (got[i].size() < expected[i].size()) return false;
    }
    return true;
  };

  for (int turn = 0; turn < 50; ++turn) {
    ASSERT_EQ(::send(fds[0][1], "x", 1, 0), 1);
    expected[0] += "x";
    ASSERT_TRUE(turnUntil(allArrived));
  }
  EXPECT_LE(io.RingBuffers(), BufferRing::kMinInRing);

  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < kPeers; ++i) {
      std::string text = "peer " + std::to_string(i) + " burst " + std::to_string(burst) + ";";
      ASSERT_EQ(::send(fds[i][1], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
      expected[i] += text;
    }
    ASSERT_TRUE(turnUntil(allArrived)) << "burst " << burst;
  }
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(got[i], expected[i]) << "peer " << i;
  EXPECT_GT(io.RingBuffers(), BufferRing::kMinInRing);

  // A quiet spell: the pages go back, and the ring starts over with a few buffers, so
  // that a light load does not take (and fault in) every buffer the burst put in it.
  io.Wait(300, noLog);
  EXPECT_EQ(io.RingBuffers(), BufferRing::kMinInRing);
  EXPECT_EQ(io.FreeBuffers(), BufferRing::kCount);
  for (int i = 0; i < kPeers; ++i) {
    std::string text = "peer " + std::to_string(i) + " after;";
    ASSERT_EQ(::send(fds[i][1], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    expected[i] += text;
  }
  ASSERT_TRUE(turnUntil(allArrived)) << "after the quiet spell";
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(got[i], expected[i]) << "peer " << i;

  for (auto& f : fds) {
    io.Forget(f[0]);
    io.Close(f[0]);
    ::close(f[1]);
  }
  turnUntil([&] { return io.FreeBuffers() == BufferRing::kCount; });
  EXPECT_EQ(io.FreeBuffers(), BufferRing::kCount);
}

TEST_F(UringIoTest, AcceptsKeepComingUntilTheListenerIsRemoved) {
  uint16_t port = 0;
  int listener = testing_support::ListenOnLoopback(port);
  ASSERT_GE(listener, 0);
  Recorder watcher;
  std::vector<int> accepted;
  watcher.onEvents = [&] {
    for (;;) {
      sockaddr_in6 peer{};
      int fd = io.Accept(listener, peer);
      if (fd < 0) {
        EXPECT_EQ(errno, EAGAIN);
        return;
      }
      EXPECT_EQ(reinterpret_cast<sockaddr_in&>(peer).sin_family, AF_INET);
      accepted.push_back(fd);
    }
  };
  ASSERT_FALSE(io.Add(listener, EPOLLIN | EPOLLEXCLUSIVE, FdKind::kListener, &watcher));

  std::vector<int> clients;
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 10; ++i) clients.push_back(testing_support::ConnectToLoopback(port));
    ASSERT_TRUE(turnUntil([&] { return accepted.size() == clients.size(); })) << round;
  }

  ASSERT_FALSE(io.Remove(listener));
  const int calls = watcher.calls;
  clients.push_back(testing_support::ConnectToLoopback(port));
  for (int i = 0; i < 5; ++i) io.Wait(20, noLog);
  EXPECT_EQ(watcher.calls, calls);
  EXPECT_EQ(accepted.size(), clients.size() - 1);

  // Back in the loop, it hears of the connection that waited meanwhile.
  ASSERT_FALSE(io.Add(listener, EPOLLIN | EPOLLEXCLUSIVE, FdKind::kListener, &watcher));
  EXPECT_TRUE(turnUntil([&] { return accepted.size() == clients.size(); }));

  for (int fd : accepted) io.Close(fd);
  for (int fd : clients) ::close(fd);
  io.Wait(0, noLog);
  ::close(listener);
}

// A connection registered after its first reads (or never) reads the kernel directly,
// and a registration later picks up where those reads stopped.
TEST_F(UringIoTest, RegistrationAfterDirectReadsKeepsTheOrder) {
  int fds[2];
  pair(fds);
  char buffer[64];
  ASSERT_EQ(::send(fds[1], "first ", 6, 0), 6);
  ASSERT_EQ(io.Recv(fds[0], buffer, sizeof buffer), 6);
  ASSERT_EQ(io.Recv(fds[0], buffer, sizeof buffer), -1);
  ASSERT_EQ(errno, EAGAIN);

  Recorder watcher;
  ASSERT_FALSE(io.Add(fds[0], EPOLLIN | EPOLLET, FdKind::kStream, &watcher));
  ASSERT_EQ(::send(fds[1], "second", 6, 0), 6);
  ASSERT_TRUE(turnUntil([&] { return (watcher.seen & EPOLLIN) != 0; }));
  ASSERT_EQ(io.Recv(fds[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "second");

  ::close(fds[1]);
  watcher.seen = 0;
  ASSERT_TRUE(turnUntil([&] { return (watcher.seen & EPOLLRDHUP) != 0; }));
  EXPECT_EQ(io.Recv(fds[0], buffer, sizeof buffer), 0);
  io.Forget(fds[0]);
  io.Close(fds[0]);
  io.Wait(0, noLog);
}

// However the peer goes away, once the ring has seen the end of its stream the sends
// fail within a few turns, as the kernel's own would: a writer never goes on pushing an
// answer into stages that the kernel refuses.
enum class Departure { kReset, kCloseWithUnreadBytes, kUnixClose };

std::string departureName(Departure d) {
  switch (d) {
    case Departure::kReset:
      return "Reset";
    case Departure::kCloseWithUnreadBytes:
      return "CloseWithUnreadBytes";
    case Departure::kUnixClose:
      return "UnixClose";
  }
  return "?";
}

class PeerGone : public UringIoTest, public ::testing::WithParamInterface<Departure> {};

TEST_P(PeerGone, SendsFailOnceTheStreamHasEnded) {
  int fds[2];
  int listener = -1;
  if (GetParam() == Departure::kUnixClose) {
    pair(fds);
  } else {
    uint16_t port = 0;
    listener = testing_support::ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    fds[1] = testing_support::ConnectToLoopback(port);
    ASSERT_GE(fds[1], 0);
    for (int i = 0; i < 500 && (fds[0] = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) < 0;
         ++i) {
      ::usleep(1000);
    }
    ASSERT_GE(fds[0], 0);
  }
  Recorder watcher;
  ASSERT_FALSE(io.Add(fds[0], EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, FdKind::kStream, &watcher));
  // A first answer goes out and is never read.
  const std::string piece(100, 'x');
  iovec one{const_cast<char*>(piece.data()), piece.size()};
  ASSERT_EQ(io.Send(fds[0], &one, 1, false), 100);
  for (int i = 0; i < 5; ++i) io.Wait(10, noLog);
  switch (GetParam()) {
    case Departure::kReset: {
      linger abort{1, 0};
      ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
      break;
    }
    case Departure::kCloseWithUnreadBytes:  // the kernel resets: the bytes were never read
    case Departure::kUnixClose:
      break;
  }
  ::close(fds[1]);
  watcher.seen = 0;
  ASSERT_TRUE(turnUntil([&] { return (watcher.seen & EPOLLRDHUP) != 0; }));

  int refusedWith = 0;
  for (int attempt = 0; attempt < 20 && refusedWith == 0; ++attempt) {
    watcher.seen = 0;
    if (io.Send(fds[0], &one, 1, false) >= 0) continue;
    if (errno != EAGAIN) {
      refusedWith = errno;
    } else {
      ASSERT_TRUE(turnUntil([&] { return (watcher.seen & EPOLLOUT) != 0; }));
    }
  }
  EXPECT_TRUE(refusedWith == EPIPE || refusedWith == ECONNRESET) << refusedWith;
  io.Forget(fds[0]);
  io.Close(fds[0]);
  io.Wait(0, noLog);
  if (listener >= 0) ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Departures, PeerGone,
                         ::testing::Values(Departure::kReset, Departure::kCloseWithUnreadBytes,
                                           Departure::kUnixClose),
                         [](const auto& info) { return departureName(info.param); });

// A wake descriptor is told of every write to it, however often, until it is forgotten.
TEST_F(UringIoTest, WakeDescriptorIsToldOfEveryWrite) {
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  Recorder watcher;
  uint64_t count = 0;
  watcher.onEvents = [&] { ASSERT_EQ(::read(wake, &count, sizeof count), 8); };
  ASSERT_FALSE(io.Add(wake, EPOLLIN, FdKind::kWake, &watcher));
  const uint64_t one = 1;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::write(wake, &one, sizeof one), 8);
    ASSERT_TRUE(turnUntil([&] { return watcher.calls == i; })) << i;
  }
  io.Forget(wake);
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  for (int i = 0; i < 3; ++i) io.Wait(10, noLog);
  EXPECT_EQ(watcher.calls, 3);
  io.Close(wake);
  io.Wait(0, noLog);
}

}  // namespace
}  // namespace httpserver
