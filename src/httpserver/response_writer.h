// What a handler writes its answer through, and the handler itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/task.h"
#include "httpserver/header.h"
#include "httpserver/request.h"

namespace httpserver {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  /// The answer's header fields; changes after the header block went out have no effect.
  virtual HeaderMap& Header() = 0;
  /// Fixes the status code; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  /// Appends body bytes; the first write fixes the status at 200 when none was set.
  /// Fails once the client has gone, or for a status that allows no body.
  virtual base::Task<std::error_code> Write(std::string_view data) = 0;
  /// Sends `length` bytes of the open file `fd` from `offset`. The default reads the file
  /// in pieces and hands them to Write; the server's own response sends with sendfile(2).
  /// When the file cannot give them all (it shrank, a read failed) the answer is cut, as
  /// by Abort.
  virtual base::Task<std::error_code> SendFile(int fd, int64_t offset, int64_t length);
  /// Appends the last bytes of the body; nothing may be written after them. The server's
  /// own response sends them with the header block in one call, without copying them.
  virtual base::Task<std::error_code> WriteLast(std::string_view data) { return Write(data); }
  /// Gives up an answer whose body cannot be completed: what was written still goes out,
  /// but the body is never ended (no last chunk, no end of a coding, fewer bytes than the
  /// Content-Length), and the connection closes, so the client sees that it is short.
  /// Writes fail from then on.
  virtual void Abort() = 0;
};

/// Anything that answers requests.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

/// The plain-text error answer: Content-Type text/plain; charset=utf-8,
/// X-Content-Type-Options nosniff, `status`, and `text` with a line feed.
base::Task<void> Error(ResponseWriter& w, std::string_view text, int status);

/// Whether an answer with `status` may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int status);

/// The reason phrase sent with `status`, or empty text for a code not listed. The phrases
/// are RFC 7231's and those of the RFCs that add codes (WebDAV's 207, 422 to 424, 507 and
/// 508; RFC 6585's 428, 429, 431 and 511; RFC 2324's 418 ...), except three older wordings
/// from RFC 2616: 413 "Request Entity Too Large", 414 "Request URI Too Long" (RFC 2616
/// writes "Request-URI") and 416 "Requested Range Not Satisfiable".
std::string_view StatusText(int status);

}  // namespace httpserver
