// The request gate every handler runs first: one log line, then HTTP Basic
// authentication when a user name is configured.
#pragma once

#include <string_view>

#include "base/task.h"
#include "httpserver/response_writer.h"
#include "utils/basic_auth.h"

namespace utils {

/// Logs the request, then checks Basic credentials against (`user`, `password`) unless
/// `user` is empty. True: pass. False: the 401 answer has been written.
base::Task<bool> Gate(httpserver::ResponseWriter& w, httpserver::Request& r,
                      std::string_view user, std::string_view password);

}  // namespace utils
