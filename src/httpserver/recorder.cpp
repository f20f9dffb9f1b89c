/*
 * Fixes the status and header fields at the first WriteHeader or Write, then gathers body bytes.
 */
#include "httpserver/recorder.h"

namespace httpserver {

void ResponseRecorder::WriteHeader(int code) {
  if (headerSent) return;
  status = code;
  sentHeader = Header();
  headerSent = true;
}

base::Task<std::error_code> ResponseRecorder::Write(std::string_view data) {
  // Refused writes count too, such as one after a 204.
  ++writes;
  if (!headerSent) WriteHeader(200);
  if (!BodyAllowedForStatus(status)) co_return std::make_error_code(std::errc::not_supported);
  body.append(data);
  co_return std::error_code{};
}

}  // namespace httpserver
