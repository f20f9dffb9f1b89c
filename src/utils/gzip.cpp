#include "utils/gzip.h"

#include <exception>
#include <utility>

#include "utils/gate.h"

namespace utils {

HttpGzipWraper::HttpGzipWraper(std::unique_ptr<httpserver::Handler> h, std::string userName,
                               std::string password)
    : h(std::move(h)), UserName(std::move(userName)), Password(std::move(password)) {}

base::Task<bool> HttpGzipWraper::Middleware(httpserver::ResponseWriter& w,
                                                 httpserver::Request& r) {
  return Gate(w, r, UserName, Password);
}

base::Task<void> HttpGzipWraper::ServeHTTP(httpserver::ResponseWriter& w,
                                                httpserver::Request& r) {
  // A refused request keeps the gate's 401 as written: plain, without Content-Encoding.
  if (!co_await Middleware(w, r)) co_return;

  // A plain substring test on the first field value: no token parsing and no q-values,
  // so "x-gzip" and "gzip;q=0" compress while "GZIP" does not.
  if (r.Header("Accept-Encoding").find("gzip") == std::string_view::npos) {
    co_await h->ServeHTTP(w, r);
    co_return;
  }

  // Set before the inner handler runs, so the file server sees it and leaves out its
  // Content-Length, which would count uncompressed bytes.
  w.Header().Set("Content-Encoding", "gzip");
  GzipStream stream(w, kDefaultCompressionLevel);
  gzipResponseWriter gw(stream, w);

  // The member must be finished even when the inner handler throws, and a coroutine
  // cannot co_await inside a handler block or a destructor: hold the exception, close,
  // then let it go on to the server.
  std::exception_ptr failure;
  try {
    co_await h->ServeHTTP(gw, r);
  } catch (...) {
    failure = std::current_exception();
  }
  // Its error is already the one the inner handler's writes got; nobody else wants it.
  co_await stream.Close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace utils
