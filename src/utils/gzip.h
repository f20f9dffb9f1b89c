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

class GzipHandler : public httpserver::Handler {
 public:
  GzipHandler(std::unique_ptr<httpserver::Handler> h, std::string userName,
                 std::string password);

  /// The request gate over (UserName, Password); false means the 401 has been written.
  base::Task<bool> Middleware(httpserver::ResponseWriter& w, httpserver::Request& r);
  /// Gate, then `h`; through a gzip member when Accept-Encoding names gzip.
  base::Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;

  /// The inner handler: the resource file server behind its prefix strip.
  std::unique_ptr<httpserver::Handler> h;
  /// Required Basic user name; empty asks for no authentication.
  std::string UserName;
  std::string Password;
};

/// What the inner handler writes through on a compressed answer: header fields and status
/// go to the real response, body bytes into the gzip stream. It deliberately has no
/// SendFile of its own, so file contents take the Write path through the compressor.
class gzipResponseWriter : public httpserver::ResponseWriter {
 public:
  gzipResponseWriter(GzipStream& stream, httpserver::ResponseWriter& response)
      : Stream(stream), Response(response) {}

  httpserver::HeaderMap& Header() override { return Response.Header(); }
  void WriteHeader(int status) override { Response.WriteHeader(status); }
  base::Task<std::error_code> Write(std::string_view data) override {
    return Stream.Write(data);
  }

  GzipStream& Stream;
  httpserver::ResponseWriter& Response;
};

}  // namespace utils
