// What a handler writes its answer through, and the handler itself.
#pragma once

#include "base/task.h"
#include <cstdint>
#include <string_view>
#include <system_error>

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
  virtual base::Task<std::error_code> SendFile(int fd, int64_t offset, int64_t length);
  /// Appends the last bytes of the body; nothing may be written after them. The server's
  /// own response sends them with the header block in one call, without copying them.
  virtual base::Task<std::error_code> WriteLast(std::string_view data) { return Write(data); }
};

/// Anything that answers requests.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

/// A plain operation in the handler's shape.
using HandlerFunc = base::Task<void> (*)(ResponseWriter& w, Request& r);

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(f) {}
  base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { return f_(w, r); }

 private:
  HandlerFunc f_;
};

/// The plain-text error answer: Content-Type text/plain; charset=utf-8,
/// X-Content-Type-Options nosniff, `status`, and `text` with a line feed.
base::Task<void> Error(ResponseWriter& w, std::string_view text, int status);

/// Whether an answer with `status` may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int status);

/// The standard reason phrase of `status` (RFC 7231), or empty text.
std::string_view StatusText(int status);

}  // namespace httpserver
