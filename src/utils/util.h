// Address helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpserver/request.h"

namespace utils {

/// The first non-loopback IPv4 address of the host as dotted text, or empty text.
/// Logs "localIps: [...], use first: ..." when it finds any.
std::string GetLocalIP();

/// The non-loopback IPv4 addresses among `addresses` (4-byte or IPv4-mapped 16-byte raw
/// addresses, in order), as dotted text.
std::vector<std::string> IPv4Texts(const std::vector<std::string>& addresses);

/// An address text without its port: "[addr]:port" and "[addr]" give addr, a bare IPv6
/// address stays whole, anything else is cut at its first ':'.
std::string_view StripPort(std::string_view addr);

/// The client address for the log line: X-Forwarded-For, else X-Real-IP, else the
/// remote address; its port taken off by StripPort.
std::string GetProxyRealIP(const httpserver::Request& r);

}  // namespace utils
