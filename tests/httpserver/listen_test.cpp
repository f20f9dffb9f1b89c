/*
 * Opens real listening sockets and checks the address they report, the clients they take and the
 * texts of their errors. Tests that need a live socket call Listen(":"), let the system pick the
 * port and read it back from localAddress. Two functions passed to Listen each refuse one socket
 * option, which brings out the IPv4 fallback and the error path on a host that supports both
 * options.
 */
#include "httpserver/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace httpserver {
namespace {

TEST(ListenTest, ErrorTexts) {
  Listener bad = Listen(":70000");
  EXPECT_EQ(bad.fd, -1);
  EXPECT_EQ(bad.error, "listen tcp: address 70000: invalid port");

  Listener colons = Listen(":1:2");
  EXPECT_EQ(colons.fd, -1);
  EXPECT_EQ(colons.error, "listen tcp: address :1:2: too many colons in address");
}

TEST(ListenTest, PortInUse) {
  Listener first = Listen(":");
  ASSERT_GE(first.fd, 0) << first.error;
  EXPECT_TRUE(first.error.empty());
  const std::string& local = first.localAddress;
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::]:40123" gives "40123".
  const std::string port = local.substr(local.rfind(':') + 1);
  ASSERT_FALSE(port.empty());
  EXPECT_NE(port, "0") << "the system picks a port for an empty port text";

  Listener second = Listen(":" + port);
  EXPECT_EQ(second.fd, -1);
  EXPECT_EQ(second.error, "listen tcp :" + port + ": bind: address already in use");
  if (second.fd >= 0) ::close(second.fd);
  ::close(first.fd);
}

int portOf(const Listener& l) {
  return std::stoi(l.localAddress.substr(l.localAddress.rfind(':') + 1));
}

// Whether a TCP connection to the loopback address of `family` on `port` is accepted.
bool loopbackConnects(int family, int port) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    // The kernel completes the handshake for a listening socket, so connect succeeds although the
    // test never calls accept.
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The descriptor that the directory walk itself opens is counted too, so only the difference
// between two calls means anything.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

bool hostHasIPv6() { return base::UniqueFd(::socket(AF_INET6, SOCK_STREAM, 0)).Valid(); }

// Fails the way setsockopt does, with -1 and errno, for the one refused option. Other options are
// really set, so Listen otherwise runs as usual.
int refuseOption(int fd, int level, int name, int value, int refusedLevel, int refusedName) {
  if (level == refusedLevel && name == refusedName) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return SetIntOption(fd, level, name, value);
}

int refuseDualStack(int fd, int level, int name, int value) {
  return refuseOption(fd, level, name, value, IPPROTO_IPV6, IPV6_V6ONLY);
}

int refuseKeepAlive(int fd, int level, int name, int value) {
  return refuseOption(fd, level, name, value, SOL_SOCKET, SO_KEEPALIVE);
}

TEST(ListenTest, WildcardTakesIPv4AndIPv6Clients) {
  if (!hostHasIPv6()) GTEST_SKIP() << "no IPv6 on this host";
  Listener l = Listen(":");
  ASSERT_GE(l.fd, 0) << l.error;
  base::UniqueFd owned(l.fd);
  EXPECT_TRUE(l.localAddress.starts_with("[::]:")) << l.localAddress;
  EXPECT_TRUE(loopbackConnects(AF_INET, portOf(l)));
  EXPECT_TRUE(loopbackConnects(AF_INET6, portOf(l)));
}

// A socket left IPv6-only would shut out every IPv4 client without a word.
TEST(ListenTest, SocketThatCannotTakeIPv4FallsBackToIPv4Wildcard) {
  Listener l = Listen(":", refuseDualStack);
  ASSERT_GE(l.fd, 0) << l.error;
  base::UniqueFd owned(l.fd);
  EXPECT_TRUE(l.localAddress.starts_with("0.0.0.0:")) << l.localAddress;
  // Asks the kernel for the socket's family, so the check does not rest on the reported text
  // alone.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.ss_family, AF_INET);
  EXPECT_TRUE(loopbackConnects(AF_INET, portOf(l)));
}

TEST(ListenTest, RefusedSocketOptionIsAListenErrorAndLeaksNothing) {
  size_t before = openDescriptors();
  Listener l = Listen(":", refuseKeepAlive);
  EXPECT_EQ(l.fd, -1);
  // The first of the two colons is the address as given, ":", and the second separates it from the
  // failed step.
  EXPECT_EQ(l.error, "listen tcp :: setsockopt: protocol not available");
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace httpserver
