// The host's first IPv4 address, for the start line.
#pragma once

#include <string>
#include <vector>

namespace app {

/// The first non-loopback IPv4 address of the host as dotted text, or empty text.
/// Logs "localIps: [...], use first: ..." when it finds any.
std::string GetLocalIP();

/// The non-loopback IPv4 addresses among `addresses` (4-byte or IPv4-mapped 16-byte raw
/// addresses, in order), as dotted text.
std::vector<std::string> IPv4Texts(const std::vector<std::string>& addresses);

}  // namespace app
