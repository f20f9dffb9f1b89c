/*
 * Checks that a peer address gives the same text straight from the socket structure and after
 * conversion to PeerAddress: IPv6 in brackets, IPv4 and IPv4 mapped into IPv6 as plain dotted
 * form.
 */
#include "httpserver/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace httpserver {
namespace {

// Each address as the listener reports it, and as a connection keeps it.
void expectText(const sockaddr_in6& peer, const std::string& text) {
  EXPECT_EQ(FormatPeer(peer), text);
  EXPECT_EQ(FormatPeer(PeerAddress::From(peer)), text);
}

TEST(FormatPeerTest, WritesEachFamily) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(8080);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
  expectText(v6, "[2001:db8::1]:8080");
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.0.255.7", &v6.sin6_addr), 1);
  expectText(v6, "10.0.255.7:8080");
  sockaddr_in6 storage{};
  // An IPv4 address laid over the larger IPv6 structure; the family field tells the layouts apart.
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(65535);
  ASSERT_EQ(inet_pton(AF_INET, "255.0.0.1", &v4.sin_addr), 1);
  expectText(storage, "255.0.0.1:65535");
}

}  // namespace
}  // namespace httpserver
