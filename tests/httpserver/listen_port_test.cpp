/*
 * Checks how a listen address such as ":80" turns into a port number or an exact error text, with
 * and without a map of service names. Tables of addresses go through ResolvePort, and each row is
 * checked against its expected error and port. A short services text goes through ParseServices,
 * first to look at the map itself and then to show that its names come before the built-in ones.
 */
#include "httpserver/listen_port.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver {
namespace {

struct PortCase {
  std::string address;
  int port;           // -1 when an error is expected
  std::string error;  // "" on success
};

TEST(ResolvePortTest, BuiltInRules) {
  // With an empty map only the built-in names count: ":https" is 443 here, but 8443 once the
  // fixture's map is passed.
  const ServiceMap none;
  const std::vector<PortCase> cases = {
      {":", 0, ""},
      {":80", 80, ""},
      {":+80", 80, ""},
      {":-0", 0, ""},
      {":0", 0, ""},
      {":00080", 80, ""},
      {":65535", 65535, ""},
      {":65536", -1, "address 65536: invalid port"},
      {":-1", -1, "address -1: invalid port"},
      {":70000", -1, "address 70000: invalid port"},
      {":99999999999999999999", -1, "address 99999999999999999999: invalid port"},
      {":http", 80, ""},
      {":HTTP", 80, ""},
      {":Https", 443, ""},
      {":ftp", 21, ""},
      {":ftps", 990, ""},
      {":gopher", 70, ""},
      {":imap2", 143, ""},
      {":imap3", 220, ""},
      {":imaps", 993, ""},
      {":pop3", 110, ""},
      {":pop3s", 995, ""},
      {":smtp", 25, ""},
      {":ssh", 22, ""},
      {":telnet", 23, ""},
      {":abc", -1, "address tcp/abc: unknown port"},
      {":8o", -1, "address tcp/8o: unknown port"},
      {":1:2", -1, "address :1:2: too many colons in address"},
      {":8]0", -1, "address :8]0: unexpected ']' in address"},
      {":[80", -1, "address :[80: unexpected '[' in address"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.address);
    PortResult r = ResolvePort(c.address, none);
    EXPECT_EQ(r.error, c.error);
    // A row that expects an error has its port left unchecked, so the -1 in the table is only a
    // marker.
    if (c.error.empty()) {
      EXPECT_EQ(r.port, c.port);
    }
  }
}

// Mixes tabs, spaces, aliases and comments with lines that must be dropped: a udp-only name, a
// port that is no number and an entry without a protocol.
constexpr std::string_view kServicesFixture =
    "# Network services, Internet style\n"
    "#\n"
    "tcpmux\t\t1/tcp\t\t\t\t# TCP port service multiplexer\n"
    "http\t\t80/tcp\t\twww www-http\t# WorldWideWeb HTTP\n"
    "http\t\t80/udp\n"
    "domain\t\t53/udp\n"
    "myproto  4242/tcp   mp-alias second-alias\n"
    "https    8443/tcp\n"
    "   indented 7070/tcp\n"
    "# ssh 2222/tcp\n"
    "brokenport\tabc/tcp\n"
    "noproto\t\t9000\n"
    "\n";

TEST(ParseServicesTest, ReadsTcpNamesAndAliases) {
  const ServiceMap map = ParseServices(kServicesFixture);
  const std::vector<std::pair<std::string, int>> present = {
      {"tcpmux", 1},         {"http", 80},   {"www", 80},      {"www-http", 80},
      {"myproto", 4242},     {"mp-alias", 4242}, {"second-alias", 4242}, {"https", 8443},
      {"indented", 7070},
  };
  for (const auto& [name, port] : present) {
    SCOPED_TRACE(name);
    auto it = map.find(name);
    // Stops before the next line would read through the end iterator.
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, port);
  }
  // "WorldWideWeb" stands only behind a '#', so finding it would mean that trailing comments are
  // read as aliases.
  for (const char* absent : {"domain", "ssh", "brokenport", "noproto", "#", "WorldWideWeb"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(map.count(absent), 0u);
  }
}

TEST(ResolvePortTest, ServicesFileExtendsAndOverridesBuiltIns) {
  const ServiceMap services = ParseServices(kServicesFixture);
  const std::vector<PortCase> cases = {
      {":https", 8443, ""},  // overridden by the file
      {":HTTPS", 8443, ""},
      {":myproto", 4242, ""},
      {":MyProto", 4242, ""},
      {":mp-alias", 4242, ""},
      {":ssh", 22, ""},  // commented out in the file: the built-in stays
      {":domain", -1, "address tcp/domain: unknown port"},  // udp only
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.address);
    PortResult r = ResolvePort(c.address, services);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.port, c.port);
    }
  }
}

}  // namespace
}  // namespace httpserver
