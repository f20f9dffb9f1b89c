// The port of a listen address: a number, or a TCP service name from the built-in list or
// the host's /etc/services.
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

}  // namespace httpserver
