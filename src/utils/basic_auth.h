// The Basic credentials of an Authorization field (RFC 7617 over RFC 4648 base64).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

struct Credentials {
  std::string user;
  std::string password;
};

/// The Basic credentials of an Authorization value; nullopt when absent or malformed.
std::optional<Credentials> ParseBasicAuth(std::string_view authorization);

}  // namespace utils
