// The conditional check of a file answer: the fields in their RFC 7232 6 order, and the
// 412 and 304 answers they lead to.
#pragma once

#include <string_view>

#include "fileserver/conditional.h"
#include "httpserver/request.h"

namespace httpserver {
class ResponseWriter;
}  // namespace httpserver

namespace fileserver {

/// Result of the conditional check of a file answer.
struct Preconditions {
  /// The answer (304 or 412) has been sent; the file answer stops.
  bool done = false;
  /// The Range text that still applies: empty when absent or voided by If-Range.
  std::string_view range;
};

/// Runs If-Match / If-Unmodified-Since, If-None-Match / If-Modified-Since and If-Range in
/// their RFC 7232 6 order, answering 412 or 304 where they fail.
Preconditions CheckPreconditions(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                 ModTime modtime);

/// The 304 answer: drops the entity headers that described a body and sends the status.
void WriteNotModified(httpserver::ResponseWriter& w);

}  // namespace fileserver
