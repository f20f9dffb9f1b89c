/*
 * Decides whether to serve on a listening socket passed in by a service manager. InheritedListener
 * reads the environment and probes descriptor 3 through KindOf, then hands the values to
 * DecideActivation, which takes all it knows of the process as arguments. LocalPort stands apart
 * and reads the port a socket is bound to.
 */
#include "httpserver/socket_activation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"

namespace httpserver {
namespace {

// The unit names a single ListenStream; more descriptors mean another setup.
constexpr int64_t kExpectedFds = 1;

// Returns -1 on failure, a value that none of the options read here takes.
int intOption(int fd, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, name, &value, &len) != 0) return -1;
  return value;
}

}  // namespace

Activation DecideActivation(const char* listenPid, const char* listenFds, pid_t self,
                            SocketKind firstKind) {
  Activation a;
  // Without LISTEN_FDS nothing was offered, so `ignored` stays empty; the refusals below fill it.
  if (listenFds == nullptr) return a;
  auto ignore = [&](const std::string& why) {
    a.ignored = "LISTEN_FDS ignored: " + why;
    return a;
  };
  int64_t pid = 0;
  // Child processes inherit the environment, so another process's id means the descriptors were
  // not meant for this one: LISTEN_PID 41 in process 42 leaves fd at -1.
  if (listenPid == nullptr || base::ParseDecimal(listenPid, pid) != std::errc{} || pid != self) {
    return ignore("LISTEN_PID is " + std::string(listenPid ? listenPid : "unset") +
                  ", this process is " + std::to_string(self));
  }
  int64_t count = 0;
  if (base::ParseDecimal(listenFds, count) != std::errc{} || count != kExpectedFds) {
    return ignore("LISTEN_FDS is " + std::string(listenFds) + ", expected " +
                  std::to_string(kExpectedFds));
  }
  if (firstKind != SocketKind::kListeningTcp) {
    return ignore("descriptor " + std::to_string(kFirstInheritedFd) +
                  " is not a listening TCP socket");
  }
  a.fd = kFirstInheritedFd;
  return a;
}

SocketKind KindOf(int fd) {
  int domain = intOption(fd, SO_DOMAIN);
  if (domain < 0) return SocketKind::kNotSocket;
  // The protocol is checked as well, since an internet socket may also be UDP.
  bool tcp = (domain == AF_INET || domain == AF_INET6) && intOption(fd, SO_PROTOCOL) == IPPROTO_TCP;
  return tcp && intOption(fd, SO_ACCEPTCONN) == 1 ? SocketKind::kListeningTcp
                                                  : SocketKind::kOtherSocket;
}

Activation InheritedListener() {
  const char* fds = std::getenv("LISTEN_FDS");
  // Descriptor 3 is only looked at when a manager says it passed something.
  SocketKind kind = fds ? KindOf(kFirstInheritedFd) : SocketKind::kNotSocket;
  return DecideActivation(std::getenv("LISTEN_PID"), fds, ::getpid(), kind);
}

std::string LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  // The port sits at the same offset in both address families.
  static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
  // The port is stored in network byte order: the bytes 0x1f 0x90 read as 8080.
  return std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port));
}

}  // namespace httpserver
