#include "fileserver/strip_prefix.h"

#include <utility>

namespace fileserver {

StripPrefix::StripPrefix(std::string prefix, std::unique_ptr<httpserver::Handler> inner)
    : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

base::Task<void> StripPrefix::ServeHTTP(httpserver::ResponseWriter& w,
                                             httpserver::Request& r) {
  bool pathHasPrefix = r.path.starts_with(prefix_);
  bool rawPathHasPrefix = r.rawPath.empty() || r.rawPath.starts_with(prefix_);
  if (!pathHasPrefix || !rawPathHasPrefix) {
    co_await httpserver::Error(w, "404 page not found", 404);
    co_return;
  }
  // The caller's request is left alone: the gate's log line shows it as sent.
  httpserver::Request stripped = r;
  stripped.path.erase(0, prefix_.size());
  if (!stripped.rawPath.empty()) stripped.rawPath.remove_prefix(prefix_.size());
  co_await inner_->ServeHTTP(w, stripped);
}

}  // namespace fileserver
