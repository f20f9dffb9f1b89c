// A peer's address as the request records it and the listener reports it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace httpserver {

/// A socket address as text: "1.2.3.4:5678" (also for IPv4-mapped addresses and for an
/// AF_INET address passed in the same storage) or "[2001:db8::1]:5678".
std::string FormatPeer(const sockaddr_in6& peer);

/// A peer's address and port in 18 bytes, as every connection keeps it: an IPv4 address
/// (AF_INET in the same storage) is kept IPv4-mapped; a scope is not kept.
struct PeerAddress {
  uint8_t address[16];
  uint16_t port;  // network byte order

  static PeerAddress From(const sockaddr_in6& peer);
  sockaddr_in6 Expand() const;
};

inline std::string FormatPeer(const PeerAddress& peer) { return FormatPeer(peer.Expand()); }

}  // namespace httpserver
