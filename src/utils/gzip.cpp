#include "utils/gzip.h"

#include <exception>
#include <utility>

#include "utils/gate.h"

namespace utils {
namespace {

// It deliberately has no SendFile of its own, so file contents take the Write path
// through the compressor.
class gzipResponseWriter : public CompressingWriter {
 public:
  gzipResponseWriter(GzipStream& stream, httpserver::ResponseWriter& response)
      : stream_(stream), response_(response) {}

  httpserver::HeaderMap& Header() override { return response_.Header(); }
  void WriteHeader(int status) override { response_.WriteHeader(status); }
  base::Task<std::error_code> Write(std::string_view data) override {
    return stream_.Write(data);
  }
  base::Task<std::error_code> WriteMember(std::string_view member) override {
    // One member per answer: none after the stream has begun, and no second one.
    if (stream_.Started() || memberWritten_) {
      co_return std::make_error_code(std::errc::invalid_argument);
    }
    memberWritten_ = true;
    co_return co_await response_.WriteLast(member);
  }
  void Abort() override {
    aborted_ = true;
    response_.Abort();
  }
  /// Whether the body went out whole, so that the stream has nothing to close.
  bool MemberWritten() const { return memberWritten_; }
  /// Whether the body was given up, so that the member must stay unfinished.
  bool Aborted() const { return aborted_; }

 private:
  GzipStream& stream_;                   // receives the body bytes
  httpserver::ResponseWriter& response_;  // the real response: fields and status
  bool memberWritten_ = false;
  bool aborted_ = false;
};

}  // namespace

GzipHandler::GzipHandler(std::unique_ptr<httpserver::Handler> inner, std::string userName,
                         std::string password)
    : inner_(std::move(inner)), userName_(std::move(userName)), password_(std::move(password)) {}

base::Task<bool> GzipHandler::Middleware(httpserver::ResponseWriter& w, httpserver::Request& r) {
  return Gate(w, r, userName_, password_);
}

base::Task<void> GzipHandler::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // A refused request keeps the gate's 401 as written: plain, without Content-Encoding.
  if (!co_await Middleware(w, r)) co_return;

  // RFC 9110 12.5.5: the answer depends on Accept-Encoding, compressed or not, so a shared
  // cache must not hand a stored gzip answer to a client that never asked for one.
  w.Header().Set("Vary", "Accept-Encoding");

  // A plain substring test on the first field value: no token parsing and no q-values,
  // so "x-gzip" and "gzip;q=0" compress while "GZIP" does not.
  if (r.Header("Accept-Encoding").find("gzip") == std::string_view::npos) {
    co_await inner_->ServeHTTP(w, r);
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
    co_await inner_->ServeHTTP(gw, r);
  } catch (...) {
    failure = std::current_exception();
  }
  // RFC 9110 9.3.2: a HEAD answer states no length but the one GET would send. A file
  // writes no body for HEAD, so closing would make the empty member and announce its
  // 20 bytes for a file of any size; left unclosed, the answer carries no length. A
  // listing writes its body for HEAD as well, and its member is the real one.
  const bool headWithoutBody = r.method == "HEAD" && !stream.Started();
  // Its error is already the one the inner handler's writes got; nobody else wants it.
  // A trailer behind a body given up would vouch for bytes that never came.
  if (!headWithoutBody && !gw.MemberWritten() && !gw.Aborted()) co_await stream.Close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace utils
