// A response writer that records the answer in memory, so handlers can be tested
// without a socket.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "httpserver/response_writer.h"

namespace testing_support {

class ResponseRecorder : public httpserver::ResponseWriter {
 public:
  httpserver::HeaderMap& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (headerSent) return;
    status = code;
    sentHeader = Header();
    headerSent = true;
  }

  base::Task<std::error_code> Write(std::string_view data) override {
    ++writes;
    if (!headerSent) WriteHeader(200);
    if (!httpserver::BodyAllowedForStatus(status)) {
      co_return std::make_error_code(std::errc::not_supported);
    }
    body.append(data);
    co_return std::error_code{};
  }

  void Abort() override { aborted = true; }

  /// The status sent: the first WriteHeader, or 200 once a write came, or 0.
  int status = 0;
  /// The header block as it stood when the status was fixed (or the live map if never).
  httpserver::HeaderMap sentHeader;
  std::string body;
  bool headerSent = false;
  /// Number of Write calls.
  int writes = 0;
  /// Whether the handler gave the body up.
  bool aborted = false;

  /// The header fields the client would see.
  const httpserver::HeaderMap& Result() const { return headerSent ? sentHeader : header_; }

 private:
  httpserver::HeaderMap header_;
};

}  // namespace testing_support
