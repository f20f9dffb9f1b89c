/*
 * Exercises the turning of raw address bytes into dotted-quad text, and the lookup of the host's
 * own address together with the line it logs. The byte strings come from raw and mapped, and the
 * resulting list is compared as a whole, so both filtering and order count. The lookup test points
 * the logger at a pipe and must set standard error back before the pipe is closed, or later log
 * lines would go to a closed descriptor.
 */
#include "main/local_ip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/logger.h"

namespace app {
namespace {

constexpr size_t kStampBytes = 20;  // "2025/03/07 09:05:03 "

std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// An IPv4 address in its 16-byte IPv6 form: ten zero bytes, two of 0xFF, then the four address
// bytes. mapped(172, 17, 0, 1) must come out as 172.17.0.1.
std::string mapped(int a, int b, int c, int d) {
  return raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

TEST(IPv4Texts, KeepsNonLoopbackIPv4InOrder) {
  const std::vector<std::string> addresses = {
      raw({127, 0, 0, 1}),                                                // loopback
      raw({192, 168, 1, 20}),                                             //
      raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),              // ::1
      raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),  // 2001:db8::1
      mapped(172, 17, 0, 1),                                              //
      mapped(127, 1, 2, 3),                                               // loopback, mapped
      raw({127, 255, 255, 254}),                                          // loopback, whole /8
      raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}),        // v4-compatible, not mapped
      raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 10, 0, 0, 1}),  // almost mapped
      raw({10, 0, 0}),                                               // neither length
      raw({10, 0, 0, 255}),                                          //
      raw({128, 0, 0, 1}),                                           // just past loopback
  };
  EXPECT_EQ(IPv4Texts(addresses),
            (std::vector<std::string>{"192.168.1.20", "172.17.0.1", "10.0.0.255", "128.0.0.1"}));
  EXPECT_TRUE(IPv4Texts({}).empty());
}

// GetLocalIP depends on the host, so only its contract is checked: empty and silent, or
// a non-loopback dotted quad that the log line names as the first of its list.
TEST(GetLocalIP, ReturnsNonLoopbackDottedQuadAndLogsIt) {
  int fds[2];
  // Without O_NONBLOCK the read loop below would never end: this process still holds the write
  // end, so an emptied pipe would block instead of reporting end of file. With it the read returns
  // -1 and the loop stops.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  base::SetLogDescriptor(fds[1]);
  std::string ip = GetLocalIP();
  base::SetLogDescriptor(STDERR_FILENO);
  std::string logged;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof(chunk))) > 0) logged.append(chunk, n);
  ::close(fds[0]);
  ::close(fds[1]);

  if (ip.empty()) {
    EXPECT_EQ(logged, "");
    return;
  }
  const std::regex quad(
      "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
      "(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}");
  EXPECT_TRUE(std::regex_match(ip, quad)) << ip;
  EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  // substr throws when its start lies past the end, so the length is checked first.
  ASSERT_GT(logged.size(), kStampBytes);
  std::string line = logged.substr(kStampBytes);
  EXPECT_EQ(line.rfind("localIps: [" + ip, 0), 0u) << line;
  const std::string tail = "], use first: " + ip + "\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  EXPECT_EQ(line.find("127."), std::string::npos) << line;
}

}  // namespace
}  // namespace app
