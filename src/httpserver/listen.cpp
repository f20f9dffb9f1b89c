#include "httpserver/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "httpserver/peer.h"
#include "httpserver/listen_port.h"

namespace httpserver {
namespace {

constexpr int kListenBacklog = 4096;
constexpr int kKeepAliveSeconds = 15;
// A connection is handed to the server once its first bytes have come (or after this
// many seconds without them): accepting and the first read then go together, and a
// client that connects and says nothing costs no descriptor in the meantime.
constexpr int kDeferAcceptSeconds = 1;

struct IntOption {
  int level;
  int name;
  int value;
};

// Set on the listener, inherited by every accepted socket on Linux.
constexpr IntOption kListenerOptions[] = {
    {SOL_SOCKET, SO_REUSEADDR, 1},
    {IPPROTO_TCP, TCP_NODELAY, 1},
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds},
    {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds},
    {IPPROTO_TCP, TCP_DEFER_ACCEPT, kDeferAcceptSeconds},
};

// The wildcard socket: IPv6 taking IPv4 clients as well where the host has IPv6, else
// IPv4. A socket that stays IPv6-only would shut every IPv4 client out without a word,
// so a failure to clear IPV6_V6ONLY counts as a host without IPv6. An invalid
// descriptor, with errno set, when not even IPv4 is there.
base::UniqueFd wildcardSocket(SetSocketOption setOption, bool& dualStack) {
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  base::UniqueFd fd(::socket(AF_INET6, kType, 0));
  dualStack = fd.Valid() && setOption(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0) == 0;
  if (!dualStack) fd.Reset(::socket(AF_INET, kType, 0));
  return fd;
}

int bindWildcard(int fd, bool dualStack, int port) {
  if (dualStack) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

std::string localAddressText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return FormatPeer(reinterpret_cast<const sockaddr_in6&>(addr));
}

}  // namespace

int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

Listener Listen(std::string_view address, SetSocketOption setOption) {
  Listener l;
  PortResult port = ResolvePort(address, HostServices());
  if (!port.error.empty()) {
    l.error = "listen tcp: " + port.error;
    return l;
  }
  // errno is read before the descriptor is closed on the way out.
  auto fail = [&](const char* op) {
    l.error = "listen tcp " + std::string(address) + ": " + op + ": " + base::ErrnoText(errno);
    return l;
  };
  bool dualStack = false;
  base::UniqueFd fd = wildcardSocket(setOption, dualStack);
  if (!fd.Valid()) return fail("socket");
  for (const IntOption& option : kListenerOptions) {
    if (setOption(fd.Get(), option.level, option.name, option.value) != 0) {
      return fail("setsockopt");
    }
  }
  if (bindWildcard(fd.Get(), dualStack, port.port) != 0) return fail("bind");
  if (::listen(fd.Get(), kListenBacklog) != 0) return fail("listen");
  l.localAddress = localAddressText(fd.Get());
  if (l.localAddress.empty()) return fail("getsockname");
  l.fd = fd.Release();
  return l;
}

Listener Adopt(int fd) {
  Listener l;
  // The accept loop expects a non-blocking socket, whoever made it, and accepted sockets
  // get their options from it as from one of ours.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    l.error = "listen tcp: fcntl: " + base::ErrnoText(errno);
    return l;
  }
  for (const IntOption& option : kListenerOptions) {
    if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) {
      l.error = "listen tcp: setsockopt: " + base::ErrnoText(errno);
      return l;
    }
  }
  l.fd = fd;
  l.localAddress = localAddressText(fd);
  return l;
}

}  // namespace httpserver
