// One accepted connection: reads requests one after another, hands each to the
// dispatcher and finishes its answer, until either side closes.
#pragma once

#include <netinet/in.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "httpserver/response_writer.h"

namespace httpserver {

/// After the handler, at most this much of an unread request body is read and dropped.
inline constexpr int64_t kMaxDiscardBytes = 256 * 1024;
/// Size of the read buffers each thread lends to connections with data to parse.
inline constexpr size_t kReadBufferBytes = 16 * 1024;

/// A socket address as text: "1.2.3.4:5678" (also for IPv4-mapped addresses and for an
/// AF_INET address passed in the same storage) or "[2001:db8::1]:5678".
std::string FormatPeer(const sockaddr_in6& peer);

/// Serves `socket` on its executor until it closes. An idle connection holds no read
/// buffer and no coroutine frame, only its socket and a readiness wait.
void ServeConnection(asio::ip::tcp::socket socket, const sockaddr_in6& peer, Handler& dispatcher);

}  // namespace httpserver
