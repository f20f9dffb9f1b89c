/*
 * Turns the port part of a listen address into a number. ResolvePort splits the address, tries the
 * port text as a decimal and otherwise looks it up as a name, first in the caller's map and then
 * in the built-in table. HostServices supplies such a map by passing the host's services file
 * through ParseServices. Both readers share parsePortNumber, which leaves the range check to them.
 */
#include "httpserver/listen_port.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace httpserver {
namespace {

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
  // An overflow stays out of range with either sign: it leaves here as 65536 or -65536, and both
  // callers refuse it.
  value = negative ? -v : v;
  return true;
}

}  // namespace

ServiceMap ParseServices(std::string_view content) {
  ServiceMap map;
  std::istringstream in{std::string(content)};
  std::string line;
  while (std::getline(in, line)) {
    // Cut before splitting, or the words of a trailing remark would be taken for aliases.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, portProto;
    if (!(fields >> name >> portProto)) continue;
    auto slash = portProto.find('/');
    if (slash == std::string::npos || portProto.substr(slash + 1) != "tcp") continue;
    int64_t port = 0;
    if (!parsePortNumber(portProto.substr(0, slash), port) || port < 0 || port > kMaxPort) continue;
    // The line "http 80/tcp www" stores 80 under both names; a later TCP line with the same name
    // overwrites it.
    map[name] = static_cast<int>(port);
    std::string alias;
    while (fields >> alias) map[alias] = static_cast<int>(port);
  }
  return map;
}

const ServiceMap& HostServices() {
  // A file that cannot be opened yields an empty map, which leaves ResolvePort with the built-in
  // names.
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
  // The split is at the last colon, so "[::1]:80" leaves "[::1]" as host and is refused here,
  // before the bracket checks.
  if (host.find(':') != std::string_view::npos) {
    return fail("address " + std::string(address) + ": too many colons in address");
  }
  if (address.find('[') != std::string_view::npos) {
    return fail("address " + std::string(address) + ": unexpected '[' in address");
  }
  if (address.find(']') != std::string_view::npos) {
    return fail("address " + std::string(address) + ": unexpected ']' in address");
  }
  // With port 0, bind lets the kernel pick a free port.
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
  std::string key = base::ToAsciiLower(port);
  if (auto it = services.find(key); it != services.end()) {
    r.port = it->second;
  } else if (auto b = builtinServices().find(key); b != builtinServices().end()) {
    r.port = b->second;
  } else {
    return fail("address tcp/" + std::string(port) + ": unknown port");
  }
  return r;
}

}  // namespace httpserver
