#include "main/local_ip.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/logger.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace app {
namespace {

constexpr size_t kIPv4Bytes = 4;
constexpr size_t kIPv6Bytes = 16;
constexpr size_t kMappedZeroBytes = 10;
constexpr unsigned char kLoopbackFirstByte = 127;
constexpr uint32_t kDumpSequence = 1;
// Large enough for any single datagram of an address dump; a truncated one fails the
// enumeration rather than silently losing addresses.
constexpr size_t kReceiveBufferBytes = 64 * 1024;

bool sendAddressDumpRequest(int fd) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSequence;
  request.body.rtgen_family = AF_UNSPEC;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, request.header.nlmsg_len, 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(request.header.nlmsg_len);
}

// The interface's own address of one RTM_NEWADDR record. On a point-to-point link
// IFA_ADDRESS names the peer and IFA_LOCAL the local end, so IFA_LOCAL wins.
std::optional<std::string> localAddressOf(const nlmsghdr* message) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
  int remaining = static_cast<int>(IFA_PAYLOAD(message));
  std::optional<std::string> address;
  std::optional<std::string> local;
  for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, remaining);
       attr = RTA_NEXT(attr, remaining)) {
    size_t length = RTA_PAYLOAD(attr);
    if (length != kIPv4Bytes && length != kIPv6Bytes) continue;
    std::string bytes(static_cast<const char*>(RTA_DATA(attr)), length);
    if (attr->rta_type == IFA_LOCAL) local = std::move(bytes);
    if (attr->rta_type == IFA_ADDRESS) address = std::move(bytes);
  }
  return local ? local : address;
}

// Reads the dump to its NLMSG_DONE. Returns false on any failure of the socket or any
// message that is not part of our own dump.
bool readAddressDump(int fd, std::vector<std::string>& addresses) {
  sockaddr_nl self{};
  socklen_t selfLength = sizeof(self);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0) return false;

  std::vector<char> buffer(kReceiveBufferBytes);
  for (;;) {
    sockaddr_nl from{};
    iovec piece{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof(from);
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    ssize_t received = ::recvmsg(fd, &header, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0 || (header.msg_flags & MSG_TRUNC) != 0) return false;
    if (from.nl_pid != 0) return false;  // only the kernel answers a dump

    int remaining = static_cast<int>(received);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != kDumpSequence || message->nlmsg_pid != self.nl_pid) {
        return false;
      }
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (message->nlmsg_type != RTM_NEWADDR) continue;
      if (auto address = localAddressOf(message)) addresses.push_back(std::move(*address));
    }
  }
}

std::optional<std::vector<std::string>> interfaceAddresses() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.Valid()) return std::nullopt;
  if (!sendAddressDumpRequest(fd.Get())) return std::nullopt;
  std::vector<std::string> addresses;
  if (!readAddressDump(fd.Get(), addresses)) return std::nullopt;
  return addresses;
}

// The four bytes of an IPv4 address given raw or in the ::ffff:a.b.c.d mapped form;
// empty for anything else.
std::string_view ipv4Bytes(std::string_view raw) {
  if (raw.size() == kIPv4Bytes) return raw;
  if (raw.size() != kIPv6Bytes) return {};
  for (size_t i = 0; i < kMappedZeroBytes; ++i) {
    if (raw[i] != 0) return {};
  }
  if (static_cast<unsigned char>(raw[kMappedZeroBytes]) != 0xFF ||
      static_cast<unsigned char>(raw[kMappedZeroBytes + 1]) != 0xFF) {
    return {};
  }
  return raw.substr(kIPv6Bytes - kIPv4Bytes);
}

}  // namespace

std::vector<std::string> IPv4Texts(const std::vector<std::string>& addresses) {
  std::vector<std::string> texts;
  for (const std::string& raw : addresses) {
    std::string_view v4 = ipv4Bytes(raw);
    if (v4.empty()) continue;  // IPv6, ::1 included
    if (static_cast<unsigned char>(v4[0]) == kLoopbackFirstByte) continue;
    const auto* octets = reinterpret_cast<const unsigned char*>(v4.data());
    char text[base::kMaxDottedIPv4Bytes];
    texts.emplace_back(text, base::WriteDottedIPv4(text, octets));
  }
  return texts;
}

std::string GetLocalIP() {
  auto addresses = interfaceAddresses();
  if (!addresses) return {};
  std::vector<std::string> texts = IPv4Texts(*addresses);
  if (texts.empty()) return {};
  base::Logf("localIps: %+v, use first: %s", texts, texts[0]);
  return texts[0];
}

}  // namespace app
