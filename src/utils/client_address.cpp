#include "utils/client_address.h"

#include <arpa/inet.h>

namespace utils {
namespace {

// Whether `text` is an IPv6 address as written, without brackets or port.
bool isIPv6Text(std::string_view text) {
  // inet_pton wants a terminated string; anything longer is no address anyway.
  constexpr size_t kMaxIPv6Text = INET6_ADDRSTRLEN;
  if (text.size() < 2 || text.size() >= kMaxIPv6Text) return false;
  // Every IPv6 address as written has two colons at least; "host:port" has one.
  const size_t first = text.find(':');
  if (first == std::string_view::npos || text.find(':', first + 1) == std::string_view::npos) {
    return false;
  }
  char terminated[kMaxIPv6Text];
  text.copy(terminated, text.size());
  terminated[text.size()] = '\0';
  in6_addr unused;
  return ::inet_pton(AF_INET6, terminated, &unused) == 1;
}

}  // namespace

std::string_view StripPort(std::string_view addr) {
  // "[addr]:port" (RFC 3986 3.2.2) or "[addr]": the address between the brackets.
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string_view::npos && (close + 1 == addr.size() || addr[close + 1] == ':')) {
      return addr.substr(1, close - 1);
    }
  }
  // A bare IPv6 address has colons of its own and no port to lose.
  if (isIPv6Text(addr)) return addr;
  // Anything else only for the log line: IPv4 or a name with a port, or a list.
  return addr.substr(0, addr.find(':'));
}

std::string_view GetProxyRealIP(const httpserver::Request& r) {
  std::string_view addr = r.Header("X-Forwarded-For");
  if (addr.empty()) addr = r.Header("X-Real-IP");
  if (addr.empty()) addr = r.remoteAddr;
  return StripPort(addr);
}

}  // namespace utils
