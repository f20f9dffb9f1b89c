// A peer's address as the request records it and the listener reports it.
#pragma once

#include <netinet/in.h>

#include <string>

namespace httpserver {

/// A socket address as text: "1.2.3.4:5678" (also for IPv4-mapped addresses and for an
/// AF_INET address passed in the same storage) or "[2001:db8::1]:5678".
std::string FormatPeer(const sockaddr_in6& peer);

}  // namespace httpserver
