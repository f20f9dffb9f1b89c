// The handler at "/": runs the request gate, then hands the request to the resource
// server, compressing its body with gzip when the client accepts that.
#pragma once

#include "base/task.h"
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "httpserver/response_writer.h"
#include "utils/gzip_stream.h"

namespace utils {

/// What the inner handler writes through on a compressed answer: header fields and status
/// go to the real response, body bytes into one gzip member.
class CompressingWriter : public httpserver::ResponseWriter {
 public:
  /// Sends `member`, a complete gzip member of the whole body made beforehand, as the
  /// body; only before any Write, and nothing may be written after it.
  virtual base::Task<std::error_code> WriteMember(std::string_view member) = 0;
};

class GzipHandler : public httpserver::Handler {
 public:
  GzipHandler(std::unique_ptr<httpserver::Handler> inner, std::string userName,
              std::string password);

  /// The request gate over the handler's user name and password; false means the 401
  /// has been written.
  base::Task<bool> Middleware(httpserver::ResponseWriter& w, httpserver::Request& r);
  /// Gate, then the inner handler; through a gzip member when Accept-Encoding names gzip.
  base::Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;

 private:
  /// The inner handler: the resource file server behind its prefix strip.
  std::unique_ptr<httpserver::Handler> inner_;
  /// Required Basic user name; empty asks for no authentication.
  std::string userName_;
  std::string password_;
};

}  // namespace utils
