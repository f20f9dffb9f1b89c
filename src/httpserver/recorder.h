// A response writer that records the answer in memory, so handlers can be tested
// without a socket.
#pragma once

#include <string>

#include "httpserver/response_writer.h"

namespace httpserver {

class ResponseRecorder : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Task<std::error_code> Write(std::string_view data) override;

  /// The status sent: the first WriteHeader, or 200 once a write came, or 0.
  int status = 0;
  /// The header block as it stood when the status was fixed (or the live map if never).
  HeaderMap sentHeader;
  std::string body;
  bool headerSent = false;
  /// Number of Write calls.
  int writes = 0;

  /// The header fields the client would see.
  const HeaderMap& Result() const { return headerSent ? sentHeader : header_; }

 private:
  HeaderMap header_;
};

}  // namespace httpserver
