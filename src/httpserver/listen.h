// Opening the listening socket: the port text rules, service names, and the error texts
// of a failed listen.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace httpserver {

/// The outcome of reading the port out of a listen address such as ":9090".
struct PortResult {
  int port = -1;
  std::string error;  // "address 70000: invalid port" etc.; empty on success
};

/// TCP service names and their ports, as read from a services file.
using ServiceMap = std::map<std::string, int, std::less<>>;

/// Reads the TCP entries (names and aliases) of a services file's content.
ServiceMap ParseServices(std::string_view content);

/// Splits `address` at its last ':' and reads the port: "" is 0, [+-]digits a number in
/// 0..65535, anything else a service name (lower-cased) looked up in the built-in names
/// overridden by `services`.
PortResult ResolvePort(std::string_view address, const ServiceMap& services);

/// The host's /etc/services, read once at first use.
const ServiceMap& HostServices();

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
