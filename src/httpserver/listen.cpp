#include "httpserver/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "httpserver/connection.h"

namespace httpserver {
namespace {

constexpr int kListenBacklog = 4096;
constexpr int kKeepAliveSeconds = 15;
constexpr int64_t kMaxPort = 65535;

const ServiceMap& builtinServices() {
  static const ServiceMap services = {
      {"ftp", 21},      {"ftps", 990},  {"gopher", 70}, {"http", 80},   {"https", 443},
      {"imap2", 143},   {"imap3", 220}, {"imaps", 993}, {"pop3", 110},  {"pop3s", 995},
      {"smtp", 25},     {"ssh", 22},    {"telnet", 23},
  };
  return services;
}

// Numbers: optional sign, then at least one digit. Returns false for anything else.
bool parsePortNumber(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (v <= kMaxPort) v = v * 10 + (c - '0');  // past the range only "too big" matters
  }
  value = negative ? -v : v;
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

int setInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

// Options set on the listener are inherited by every accepted socket on Linux.
void setConnectionOptions(int fd) {
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
}

std::string localAddressText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return FormatPeer(reinterpret_cast<const sockaddr_in6&>(addr));
}

}  // namespace

ServiceMap ParseServices(std::string_view content) {
  ServiceMap map;
  std::istringstream in{std::string(content)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, portProto;
    if (!(fields >> name >> portProto)) continue;
    auto slash = portProto.find('/');
    if (slash == std::string::npos || portProto.substr(slash + 1) != "tcp") continue;
    int64_t port = 0;
    if (!parsePortNumber(portProto.substr(0, slash), port) || port < 0 || port > kMaxPort) continue;
    map[name] = static_cast<int>(port);
    std::string alias;
    while (fields >> alias) map[alias] = static_cast<int>(port);
  }
  return map;
}

const ServiceMap& HostServices() {
  static const ServiceMap services = [] {
    std::ifstream file("/etc/services");
    std::stringstream content;
    content << file.rdbuf();
    return ParseServices(content.str());
  }();
  return services;
}

PortResult ResolvePort(std::string_view address, const ServiceMap& services) {
  PortResult r;
  auto fail = [&](std::string text) {
    r.error = std::move(text);
    return r;
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("address " + std::string(address) + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) {
    return fail("address " + std::string(address) + ": too many colons in address");
  }
  if (address.find('[') != std::string_view::npos) {
    return fail("address " + std::string(address) + ": unexpected '[' in address");
  }
  if (address.find(']') != std::string_view::npos) {
    return fail("address " + std::string(address) + ": unexpected ']' in address");
  }
  if (port.empty()) {
    r.port = 0;
    return r;
  }
  int64_t number = 0;
  if (parsePortNumber(port, number)) {
    if (number < 0 || number > kMaxPort) return fail("address " + std::string(port) + ": invalid port");
    r.port = static_cast<int>(number);
    return r;
  }
  std::string key = lowerASCII(port);
  if (auto it = services.find(key); it != services.end()) {
    r.port = it->second;
  } else if (auto b = builtinServices().find(key); b != builtinServices().end()) {
    r.port = b->second;
  } else {
    return fail("address tcp/" + std::string(port) + ": unknown port");
  }
  return r;
}

Listener Listen(std::string_view address) {
  Listener l;
  PortResult port = ResolvePort(address, HostServices());
  if (!port.error.empty()) {
    l.error = "listen tcp: " + port.error;
    return l;
  }
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto fail = [&](const char* op, int fd) {
    l.error = prefix + op + ": " + base::ErrnoText(errno);
    if (fd >= 0) ::close(fd);
    return l;
  };
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", -1);
  setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  setConnectionOptions(fd);
  int rc;
  if (v6) {
    setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port.port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port.port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return fail("bind", fd);
  if (::listen(fd, kListenBacklog) != 0) return fail("listen", fd);
  l.fd = fd;
  l.localAddress = localAddressText(fd);
  return l;
}

Listener Adopt(int fd) {
  // The accept loop expects a non-blocking socket, whoever made it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  setConnectionOptions(fd);
  Listener l;
  l.fd = fd;
  l.localAddress = localAddressText(fd);
  return l;
}

}  // namespace httpserver
