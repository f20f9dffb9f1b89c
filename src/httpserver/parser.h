// The request head parser: pure and incremental. It takes the bytes buffered so far and
// says complete (with the head's length), need more, or bad (with the raw answer to send).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/request.h"

namespace httpserver {

/// Request line and header fields together may take at most this many bytes.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

/// Why a request cannot reach the dispatcher; each has its own raw answer.
enum class HeadError {
  kNone,
  kTooLarge,              // 431
  kUnsupportedEncoding,   // 501
  kMissingHost,           // 400 with reason
  kMalformedHost,         // 400 with reason
  kInvalidHeaderName,     // 400 with reason
  kInvalidHeaderValue,    // 400 with reason
  kUnsupportedVersion,    // 505 with reason
  kBadRequest,            // plain 400
};

struct HeadResult {
  enum class Status { kComplete, kNeedMore, kBad };
  Status status = Status::kNeedMore;
  size_t headBytes = 0;  // bytes of the head, blank line included (kComplete)
  HeadError error = HeadError::kNone;
  bool expectationFailed = false;  // an Expect value other than 100-continue (answer 417)
};

/// What the parser has already learnt about the head arriving in a buffer, so that a call
/// with more bytes goes on where the last one stopped. Start each request with a fresh one.
/// It holds offsets from the start of `data` only: the buffer may move in memory between
/// calls, but the bytes already passed must stay where they were.
struct HeadScan {
  size_t lineStart = 0;     // first byte of the request line, once `started`
  size_t vetted = 0;        // request-line bytes checked so far
  size_t partStart = 0;     // where the current part of the request line began
  size_t searched = 0;      // where the search for the blank line resumes
  uint8_t part = 0;         // method, target, version, line done
  bool started = false;     // the empty lines before the request line are behind us
  bool lineChecked = false; // a complete request line passed every check
};

/// Parses the head at the start of `data` into `out`. Views in `out` point into `data`.
/// Empty lines before the request line are skipped (RFC 9112 2.2) but count toward
/// kMaxHeaderBytes. A request line that can no longer become valid is refused as soon as
/// its bytes show it, before the head is complete.
HeadResult ParseRequestHead(std::string_view data, Request& out, HeadScan& scan);

/// The same without carrying the scan: every call starts again at byte 0.
HeadResult ParseRequestHead(std::string_view data, Request& out);

/// The complete raw answer for `error`, status line to body:
///
///   HTTP/1.1 400 Bad Request: invalid header name\r\n
///   Content-Type: text/plain; charset=utf-8\r\n
///   Connection: close\r\n
///   \r\n
///   400 Bad Request: invalid header name
std::string_view RawErrorAnswer(HeadError error);

}  // namespace httpserver
