#include "httpserver/peer.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace httpserver {
namespace {

// Dotted decimal without the C library's formatted printing, which inet_ntop uses.
char* writeIPv4(char* out, const uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = std::to_chars(out, out + 3, octets[i]).ptr;
  }
  return out;
}

}  // namespace

std::string FormatPeer(const sockaddr_in6& peer) {
  char text[INET6_ADDRSTRLEN + 8];
  char* end;
  uint16_t port = ntohs(peer.sin6_port);
  if (peer.sin6_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    end = writeIPv4(text, reinterpret_cast<const uint8_t*>(&v4.sin_addr));
    port = ntohs(v4.sin_port);
  } else if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
    end = writeIPv4(text, &peer.sin6_addr.s6_addr[12]);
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

}  // namespace httpserver
