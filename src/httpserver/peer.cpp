/*
 * Converts socket addresses to text, and to a compact form and back. FormatPeer and From look at
 * the family first, since an IPv4 address may arrive in the IPv6 struct; From stores it
 * IPv4-mapped, and FormatPeer prints that form dotted again after Expand.
 */
#include "httpserver/peer.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace httpserver {

std::string FormatPeer(const sockaddr_in6& peer) {
  // INET6_ADDRSTRLEN covers the address and its NUL; the 8 more hold two brackets, the colon and
  // five port digits.
  char text[INET6_ADDRSTRLEN + 8];
  char* end;
  uint16_t port = ntohs(peer.sin6_port);
  if (peer.sin6_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    end = base::WriteDottedIPv4(text, reinterpret_cast<const unsigned char*>(&v4.sin_addr));
    port = ntohs(v4.sin_port);
  } else if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
    end = base::WriteDottedIPv4(text, &peer.sin6_addr.s6_addr[12]);
  } else {
    text[0] = '[';
    inet_ntop(AF_INET6, &peer.sin6_addr, text + 1, sizeof text - 1);
    end = text + std::strlen(text);
    *end++ = ']';
  }
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, port).ptr;
  return std::string(text, end);
}

PeerAddress PeerAddress::From(const sockaddr_in6& peer) {
  PeerAddress out{};
  if (peer.sin6_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    out.address[10] = 0xff;
    out.address[11] = 0xff;
    std::memcpy(&out.address[12], &v4.sin_addr, 4);
    out.port = v4.sin_port;
  } else {
    std::memcpy(out.address, &peer.sin6_addr, 16);
    out.port = peer.sin6_port;
  }
  return out;
}

sockaddr_in6 PeerAddress::Expand() const {
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = port;
  std::memcpy(&out.sin6_addr, address, 16);
  return out;
}

}  // namespace httpserver
