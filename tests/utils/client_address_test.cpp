#include "utils/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver/request.h"

namespace utils {
namespace {

using httpserver::Request;
using httpserver::RequestField;

struct ProxyCase {
  const char* name;
  std::vector<RequestField> fields;
  std::string remoteAddr;
  std::string want;
};

TEST(GetProxyRealIP, TableOfSources) {
  const ProxyCase cases[] = {
      {"remote IPv4 with port", {}, "192.0.2.7:40000", "192.0.2.7"},
      {"remote IPv6 loopback", {}, "[::1]:80", "::1"},
      {"remote IPv6", {}, "[2001:db8::1]:80", "2001:db8::1"},
      {"forwarded IPv6 in brackets with port",
       {{"X-Forwarded-For", "[2001:db8::2]:443"}},
       "",
       "2001:db8::2"},
      {"forwarded IPv6 in brackets", {{"X-Forwarded-For", "[2001:db8::2]"}}, "", "2001:db8::2"},
      {"forwarded bare IPv6", {{"X-Forwarded-For", "2001:db8::3"}}, "", "2001:db8::3"},
      {"real IP bare loopback", {{"X-Real-IP", "::1"}}, "", "::1"},
      {"forwarded IPv4-mapped", {{"X-Forwarded-For", "::ffff:192.0.2.1"}}, "", "::ffff:192.0.2.1"},
      {"forwarded IPv6 list cut as before",
       {{"X-Forwarded-For", "2001:db8::1, 2001:db8::2"}},
       "",
       "2001"},
      {"forwarded name with port",
       {{"X-Forwarded-For", "proxy.example:8080"}},
       "",
       "proxy.example"},
      {"bracket followed by no port cut as before",
       {{"X-Forwarded-For", "[2001:db8::1]x"}},
       "",
       "[2001"},
      {"remote empty", {}, "", ""},
      {"forwarded list kept whole",
       {{"X-Forwarded-For", "203.0.113.1, 198.51.100.2"}},
       "192.0.2.7:1",
       "203.0.113.1, 198.51.100.2"},
      {"forwarded with port", {{"X-Forwarded-For", "203.0.113.1:8080"}}, "", "203.0.113.1"},
      {"forwarded wins over real IP",
       {{"X-Real-IP", "198.51.100.9"}, {"X-Forwarded-For", "203.0.113.1"}},
       "192.0.2.7:1",
       "203.0.113.1"},
      {"empty forwarded falls back to real IP",
       {{"X-Forwarded-For", ""}, {"X-Real-IP", "198.51.100.9"}},
       "192.0.2.7:1",
       "198.51.100.9"},
      {"empty both fall back to remote",
       {{"X-Forwarded-For", ""}, {"X-Real-IP", ""}},
       "192.0.2.7:1",
       "192.0.2.7"},
      {"field names in any case", {{"x-real-ip", "198.51.100.9"}}, "192.0.2.7:1", "198.51.100.9"},
      {"only the first forwarded field",
       {{"X-Forwarded-For", "203.0.113.1"}, {"X-Forwarded-For", "203.0.113.2"}},
       "",
       "203.0.113.1"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.fields = c.fields;
    r.remoteAddr = c.remoteAddr;
    EXPECT_EQ(GetProxyRealIP(r), c.want);
  }
}

}  // namespace
}  // namespace utils
