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

struct PortCase {
  std::string address;
  int port;           // -1 when an error is expected
  std::string error;  // "" on success
};

TEST(ResolvePortTest, BuiltInRules) {
  const ServiceMap none;
  const std::vector<PortCase> cases = {
      {":", 0, ""},
      {":80", 80, ""},
      {":+80", 80, ""},
      {":-0", 0, ""},
      {":0", 0, ""},
      {":00080", 80, ""},
      {":65535", 65535, ""},
      {":65536", -1, "address 65536: invalid port"},
      {":-1", -1, "address -1: invalid port"},
      {":70000", -1, "address 70000: invalid port"},
      {":99999999999999999999", -1, "address 99999999999999999999: invalid port"},
      {":http", 80, ""},
      {":HTTP", 80, ""},
      {":Https", 443, ""},
      {":ftp", 21, ""},
      {":ftps", 990, ""},
      {":gopher", 70, ""},
      {":imap2", 143, ""},
      {":imap3", 220, ""},
      {":imaps", 993, ""},
      {":pop3", 110, ""},
      {":pop3s", 995, ""},
      {":smtp", 25, ""},
      {":ssh", 22, ""},
      {":telnet", 23, ""},
      {":abc", -1, "address tcp/abc: unknown port"},
      {":8o", -1, "address tcp/8o: unknown port"},
      {":1:2", -1, "address :1:2: too many colons in address"},
      {":8]0", -1, "address :8]0: unexpected ']' in address"},
      {":[80", -1, "address :[80: unexpected '[' in address"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.address);
    PortResult r = ResolvePort(c.address, none);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.port, c.port);
    }
  }
}

constexpr std::string_view kServicesFixture =
    "# Network services, Internet style\n"
    "#\n"
    "tcpmux\t\t1/tcp\t\t\t\t# TCP port service multiplexer\n"
    "http\t\t80/tcp\t\twww www-http\t# WorldWideWeb HTTP\n"
    "http\t\t80/udp\n"
    "domain\t\t53/udp\n"
    "myproto  4242/tcp   mp-alias second-alias\n"
    "https    8443/tcp\n"
    "   indented 7070/tcp\n"
    "# ssh 2222/tcp\n"
    "brokenport\tabc/tcp\n"
    "noproto\t\t9000\n"
    "\n";

TEST(ParseServicesTest, ReadsTcpNamesAndAliases) {
  const ServiceMap map = ParseServices(kServicesFixture);
  const std::vector<std::pair<std::string, int>> present = {
      {"tcpmux", 1},         {"http", 80},   {"www", 80},      {"www-http", 80},
      {"myproto", 4242},     {"mp-alias", 4242}, {"second-alias", 4242}, {"https", 8443},
      {"indented", 7070},
  };
  for (const auto& [name, port] : present) {
    SCOPED_TRACE(name);
    auto it = map.find(name);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, port);
  }
  for (const char* absent : {"domain", "ssh", "brokenport", "noproto", "#", "WorldWideWeb"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(map.count(absent), 0u);
  }
}

TEST(ResolvePortTest, ServicesFileExtendsAndOverridesBuiltIns) {
  const ServiceMap services = ParseServices(kServicesFixture);
  const std::vector<PortCase> cases = {
      {":https", 8443, ""},  // overridden by the file
      {":HTTPS", 8443, ""},
      {":myproto", 4242, ""},
      {":MyProto", 4242, ""},
      {":mp-alias", 4242, ""},
      {":ssh", 22, ""},  // commented out in the file: the built-in stays
      {":domain", -1, "address tcp/domain: unknown port"},  // udp only
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.address);
    PortResult r = ResolvePort(c.address, services);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.port, c.port);
    }
  }
}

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
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

bool hostHasIPv6() { return base::UniqueFd(::socket(AF_INET6, SOCK_STREAM, 0)).Valid(); }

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
  EXPECT_EQ(l.error, "listen tcp :: setsockopt: protocol not available");
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace httpserver
