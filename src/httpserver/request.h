// A request as the connection layer parsed it. Views point into the connection's read
// buffer, which stays put until the answer is complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/header.h"

namespace httpserver {

struct Request {
  std::string_view method;      // as sent, e.g. "GET"
  std::string_view target;      // the request target as sent
  std::string_view scheme;      // absolute-form only, e.g. "http"
  std::string_view urlHost;     // absolute-form only
  std::string path;             // percent-decoded path
  std::string_view rawPath;     // the path as sent, escapes included
  std::string_view rawQuery;    // after the first '?', undecoded
  bool forceQuery = false;      // the target held a '?' (possibly with nothing after it)
  std::string_view host;        // urlHost, else the Host field (port included)
  std::string remoteAddr;       // "1.2.3.4:5678" or "[::1]:5678"
  int protoMajor = 1;
  int protoMinor = 1;
  RequestFields fields;
  int64_t contentLength = 0;    // body length; -1 when the body is chunked
  bool expectContinue = false;  // "Expect: 100-continue" on a 1.1 request with a body
  bool closeRequested = false;  // a Connection token "close"
  bool keepAliveRequested = false;  // a Connection token "keep-alive"

  /// Forgets the request but keeps the peer address and the room of its containers.
  void Reset();

  /// The first value of the field `name` (any letter case), or empty text.
  std::string_view Header(std::string_view name) const;
  bool AtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
  /// The path as it should appear in a URL: rawPath when it is a valid escaping,
  /// else `path` escaped anew.
  std::string EscapedPath() const;
  /// The target's text form for logs: [scheme "://" host] escaped path ["?" query].
  std::string RequestURI() const;
};

}  // namespace httpserver
