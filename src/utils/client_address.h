// The client address the request gate logs.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/request.h"

namespace utils {

/// An address text without its port: "[addr]:port" and "[addr]" give addr, a bare IPv6
/// address stays whole, anything else is cut at its first ':'.
std::string_view StripPort(std::string_view addr);

/// The client address for the log line: X-Forwarded-For, else X-Real-IP, else the
/// remote address; its port taken off by StripPort.
/// A view into the request (its fields or remoteAddr).
std::string_view GetProxyRealIP(const httpserver::Request& r);

}  // namespace utils
