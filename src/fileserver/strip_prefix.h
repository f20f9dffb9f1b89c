// Hands requests on with a leading prefix removed from their path.
#pragma once

#include "base/task.h"
#include <memory>
#include <string>

#include "httpserver/request.h"
#include "httpserver/response_writer.h"

namespace fileserver {

class StripPrefix : public httpserver::Handler {
 public:
  StripPrefix(std::string prefix, std::unique_ptr<httpserver::Handler> inner);

  /// Calls the inner handler with a copy of `r` whose path (and raw path) lost the
  /// prefix; a path without the prefix is answered 404. `r` itself stays unchanged.
  base::Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;

 private:
  std::string prefix_;
  std::unique_ptr<httpserver::Handler> inner_;
};

}  // namespace fileserver
