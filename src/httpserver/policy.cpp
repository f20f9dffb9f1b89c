/*
 * Answers a refused expectation with status 417 and close-after set, and logs a warning when a
 * request's raw query contains a semicolon.
 */
#include "httpserver/policy.h"

#include "base/logger.h"

namespace httpserver {

void RefuseExpectation(Response& response) {
  response.SetCloseAfter();
  response.WriteHeader(417);
}

void WarnAboutSemicolons(const Request& request) {
  if (request.rawQuery.find(';') == std::string_view::npos) return;
  base::Log("http: URL query contains semicolon, which is no longer a supported "
            "separator; parts of the query may be stripped when parsed");
}

}  // namespace httpserver
