/*
 * Checks how a descriptor handed over by a service manager is accepted or refused. The decision is
 * tested apart from the system: each table row supplies the two variables as strings, a made-up
 * process id and a socket kind, and states the descriptor and log line expected back. The
 * classification that would supply that kind is then tested on real sockets and pipes, which a
 * fixture records as they are opened and closes when the test ends. A last test compares the
 * reported local port with the kernel's own answer.
 */
#include "httpserver/socket_activation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace httpserver {
namespace {

// The process id the table rows pretend to run under. The rows spell it out again as "4242", in
// the variables and in the expected messages, so they must change together with it.
constexpr pid_t kSelf = 4242;

struct ActivationCase {
  std::string name;
  const char* listenPid;
  const char* listenFds;
  SocketKind kind;
  int fd;               // expected descriptor, -1: bind as usual
  std::string ignored;  // expected log line, "" for none
};

// gtest accepts only letters, digits and underscores in these names, and each must be unique
// within the suite.
std::string caseName(const testing::TestParamInfo<ActivationCase>& info) { return info.param.name; }

class DecideActivationTest : public testing::TestWithParam<ActivationCase> {};

TEST_P(DecideActivationTest, Decides) {
  const ActivationCase& c = GetParam();
  Activation a = DecideActivation(c.listenPid, c.listenFds, kSelf, c.kind);
  EXPECT_EQ(a.fd, c.fd);
  // Tells the two kinds of -1 apart: with no LISTEN_FDS the refusal is silent, while a set but
  // unusable one must say why.
  EXPECT_EQ(a.ignored, c.ignored);
}

// The rows pin down strict matching: "+4242" and "4242x" are refused although a lenient number
// parser would read 4242 from both. A missing LISTEN_FDS stays silent even when LISTEN_PID is
// ours, and the only accepted row yields descriptor 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecideActivationTest,
    testing::Values(
        ActivationCase{"NoVariables", nullptr, nullptr, SocketKind::kListeningTcp, -1, ""},
        ActivationCase{"OnlyPidSet", "4242", nullptr, SocketKind::kListeningTcp, -1, ""},
        ActivationCase{"OursAndListening", "4242", "1", SocketKind::kListeningTcp, 3, ""},
        ActivationCase{"OtherProcess", "77", "1", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_PID is 77, this process is 4242"},
        ActivationCase{"PidUnset", nullptr, "1", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_PID is unset, this process is 4242"},
        ActivationCase{"PidWithSign", "+4242", "1", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_PID is +4242, this process is 4242"},
        ActivationCase{"PidTrailingText", "4242x", "1", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_PID is 4242x, this process is 4242"},
        ActivationCase{"PidOverflow", "99999999999999999999999", "1", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_PID is 99999999999999999999999, this process "
                       "is 4242"},
        ActivationCase{"ZeroFds", "4242", "0", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_FDS is 0, expected 1"},
        ActivationCase{"TwoFds", "4242", "2", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_FDS is 2, expected 1"},
        ActivationCase{"FdsNotANumber", "4242", "one", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_FDS is one, expected 1"},
        ActivationCase{"FdsEmpty", "4242", "", SocketKind::kListeningTcp, -1,
                       "LISTEN_FDS ignored: LISTEN_FDS is , expected 1"},
        ActivationCase{"NotASocket", "4242", "1", SocketKind::kNotSocket, -1,
                       "LISTEN_FDS ignored: descriptor 3 is not a listening TCP socket"},
        ActivationCase{"OtherSocket", "4242", "1", SocketKind::kOtherSocket, -1,
                       "LISTEN_FDS ignored: descriptor 3 is not a listening TCP socket"}),
    caseName);

// Real descriptors of each kind, closed at the end of the test.
class KindOfTest : public testing::Test {
 protected:
  ~KindOfTest() override {
    for (int fd : open_) ::close(fd);
  }
  // Records the descriptor even when the check fails, since EXPECT_GE doesn't stop the test;
  // closing a recorded -1 merely fails with EBADF.
  int keep(int fd) {
    EXPECT_GE(fd, 0);
    open_.push_back(fd);
    return fd;
  }
  // Binds to port 0, left by the zeroed address, so the kernel picks a free port and parallel runs
  // don't collide.
  int loopbackTcp(int family, bool listening) {
    int fd = keep(::socket(family, SOCK_STREAM, 0));
    if (family == AF_INET) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      // A host may have no IPv6 loopback, so a failed bind gives -1 instead of a test failure. The
      // socket is already recorded and still gets closed.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    }
    if (listening) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    return fd;
  }

 private:
  std::vector<int> open_;
};

TEST_F(KindOfTest, ListeningTcpOverIPv4AndIPv6) {
  EXPECT_EQ(KindOf(loopbackTcp(AF_INET, true)), SocketKind::kListeningTcp);
  int v6 = loopbackTcp(AF_INET6, true);
  // Without IPv6 this half is passed over and the IPv4 check alone counts.
  if (v6 >= 0) {
    EXPECT_EQ(KindOf(v6), SocketKind::kListeningTcp);
  }
}

// Each socket misses one requirement: the first is TCP but not listening, the second is a datagram
// socket, and the third listens but is not TCP.
TEST_F(KindOfTest, OtherSockets) {
  EXPECT_EQ(KindOf(loopbackTcp(AF_INET, false)), SocketKind::kOtherSocket);
  EXPECT_EQ(KindOf(keep(::socket(AF_INET, SOCK_DGRAM, 0))), SocketKind::kOtherSocket);
  int unixListener = keep(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;  // autobind: an abstract name of the kernel's choice
  // The length covers the family field alone; on Linux that is what requests autobind, and passing
  // the full size would not.
  ASSERT_EQ(::bind(unixListener, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)), 0);
  ASSERT_EQ(::listen(unixListener, 1), 0);
  EXPECT_EQ(KindOf(unixListener), SocketKind::kOtherSocket);
}

TEST_F(KindOfTest, NotSockets) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  keep(pipeFds[0]);
  keep(pipeFds[1]);
  EXPECT_EQ(KindOf(pipeFds[0]), SocketKind::kNotSocket);
  // Duplicating and then closing gives a number that was valid a moment ago and now refers to
  // nothing, as nothing in between opens another descriptor.
  int closed = ::dup(pipeFds[0]);
  ::close(closed);
  EXPECT_EQ(KindOf(closed), SocketKind::kNotSocket);
}

TEST(LocalPortTest, ReadsTheBoundPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Overwrites the requested port 0 with the one the kernel assigned, in network byte order, hence
  // the ntohs in the comparison.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(LocalPort(fd), std::to_string(ntohs(addr.sin_port)));
  ::close(fd);
  // A descriptor that can't be queried gives an empty string, not a port of 0.
  EXPECT_EQ(LocalPort(fd), "");
}

}  // namespace
}  // namespace httpserver
