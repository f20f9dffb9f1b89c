// Opening the listening socket, and the error texts of a failed listen.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

struct Listener {
  int fd = -1;
  std::string localAddress;  // "[::]:9090" or "0.0.0.0:9090"
  std::string error;         // the whole text to log, e.g. "listen tcp :80: bind: permission denied"
};

/// Sets one integer socket option as setsockopt(2) does: 0, or -1 with errno set.
using SetSocketOption = int (*)(int fd, int level, int name, int value);

/// setsockopt(2) for an int value.
int SetIntOption(int fd, int level, int name, int value);

/// Listens on the wildcard address: one dual-stack IPv6 socket where the host has IPv6,
/// else IPv4. Accepted sockets inherit no-delay and 15 s keep-alive from it. Every
/// option goes through `setOption`, so a test can make one fail.
Listener Listen(std::string_view address, SetSocketOption setOption = SetIntOption);

/// Serves on a listening socket made by someone else (a service manager), with the
/// same options for accepted sockets as Listen gives.
Listener Adopt(int fd);

}  // namespace httpserver
