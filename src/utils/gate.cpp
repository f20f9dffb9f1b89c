#include "utils/gate.h"

#include "base/logger.h"
#include "httpserver/request.h"
#include "utils/client_address.h"

namespace utils {
namespace {

constexpr std::string_view kChallenge = "Basic realm=\"Restricted\"";
constexpr std::string_view kUnauthorized = "Unauthorized";
constexpr int kStatusUnauthorized = 401;

// Runs over every supplied byte whatever the content, so the time taken tells a client
// nothing beyond the length of what it sent itself.
bool constantTimeEqual(std::string_view supplied, std::string_view required) {
  size_t diff = supplied.size() ^ required.size();
  for (size_t i = 0; i < supplied.size(); ++i) {
    auto want = required.empty() ? 0 : static_cast<unsigned char>(required[i % required.size()]);
    diff |= static_cast<unsigned char>(supplied[i]) ^ want;
  }
  return diff == 0;
}

}  // namespace

base::Task<bool> Gate(httpserver::ResponseWriter& w, httpserver::Request& r,
                      std::string_view user, std::string_view password) {
  std::string_view clientAddr = GetProxyRealIP(r);
  std::string uri = r.RequestURI();
  base::LogWords({r.method, clientAddr, r.host, uri});
  if (user.empty()) co_return true;

  auto supplied = ParseBasicAuth(r.Header("Authorization"));
  if (supplied) {
    // Both comparisons always run, so the answer time does not reveal whether the user
    // name was right; the password only counts when it was.
    bool userMatches = constantTimeEqual(supplied->user, user);
    bool passwordMatches = constantTimeEqual(supplied->password, password);
    if (userMatches & passwordMatches) co_return true;
  }

  w.Header().Set("WWW-Authenticate", kChallenge);
  co_await httpserver::Error(w, kUnauthorized, kStatusUnauthorized);
  co_return false;
}

}  // namespace utils
