#include "httpserver/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/text.h"
#include "base/unique_fd.h"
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

// Numbers: optional sign, then at least one digit. Returns false for anything else, which
// is then a service name.
bool parsePortNumber(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int64_t v = 0;
  std::errc error = base::ParseDecimal(text, v);
  if (error == std::errc::result_out_of_range) {
    v = kMaxPort + 1;  // past the range only "too big" matters
  } else if (error != std::errc{}) {
    return false;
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

struct IntOption {
  int level;
  int name;
  int value;
};

// Set on the listener, inherited by every accepted socket on Linux.
constexpr IntOption kListenerOptions[] = {
    {SOL_SOCKET, SO_REUSEADDR, 1},
    {IPPROTO_TCP, TCP_NODELAY, 1},
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds},
    {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds},
};

// The wildcard socket: IPv6 taking IPv4 clients as well where the host has IPv6, else
// IPv4. A socket that stays IPv6-only would shut every IPv4 client out without a word,
// so a failure to clear IPV6_V6ONLY counts as a host without IPv6. An invalid
// descriptor, with errno set, when not even IPv4 is there.
base::UniqueFd wildcardSocket(SetSocketOption setOption, bool& dualStack) {
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  base::UniqueFd fd(::socket(AF_INET6, kType, 0));
  dualStack = fd.Valid() && setOption(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0) == 0;
  if (!dualStack) fd.Reset(::socket(AF_INET, kType, 0));
  return fd;
}

int bindWildcard(int fd, bool dualStack, int port) {
  if (dualStack) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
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

int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

Listener Listen(std::string_view address, SetSocketOption setOption) {
  Listener l;
  PortResult port = ResolvePort(address, HostServices());
  if (!port.error.empty()) {
    l.error = "listen tcp: " + port.error;
    return l;
  }
  // errno is read before the descriptor is closed on the way out.
  auto fail = [&](const char* op) {
    l.error = "listen tcp " + std::string(address) + ": " + op + ": " + base::ErrnoText(errno);
    return l;
  };
  bool dualStack = false;
  base::UniqueFd fd = wildcardSocket(setOption, dualStack);
  if (!fd.Valid()) return fail("socket");
  for (const IntOption& option : kListenerOptions) {
    if (setOption(fd.Get(), option.level, option.name, option.value) != 0) {
      return fail("setsockopt");
    }
  }
  if (bindWildcard(fd.Get(), dualStack, port.port) != 0) return fail("bind");
  if (::listen(fd.Get(), kListenBacklog) != 0) return fail("listen");
  l.localAddress = localAddressText(fd.Get());
  if (l.localAddress.empty()) return fail("getsockname");
  l.fd = fd.Release();
  return l;
}

Listener Adopt(int fd) {
  Listener l;
  // The accept loop expects a non-blocking socket, whoever made it, and accepted sockets
  // get their options from it as from one of ours.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    l.error = "listen tcp: fcntl: " + base::ErrnoText(errno);
    return l;
  }
  for (const IntOption& option : kListenerOptions) {
    if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) {
      l.error = "listen tcp: setsockopt: " + base::ErrnoText(errno);
      return l;
    }
  }
  l.fd = fd;
  l.localAddress = localAddressText(fd);
  return l;
}

}  // namespace httpserver
