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
