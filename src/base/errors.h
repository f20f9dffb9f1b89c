// Error texts as the server prints them: the system's message in lower case
// ("address already in use", "permission denied").
#pragma once

#include <string>
#include <system_error>

namespace base {

/// The text of errno value `err`, first letter lower-cased.
std::string ErrnoText(int err);

/// The text of `ec`; system errors read as ErrnoText.
std::string ErrorText(const std::error_code& ec);

/// errno as an error code, for the call that has just failed.
std::error_code LastError();

}  // namespace base
