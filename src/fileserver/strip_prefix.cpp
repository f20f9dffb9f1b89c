#include "fileserver/strip_prefix.h"

#include <exception>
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
  // The inner handler sees the request without the prefix; the caller gets it back as
  // it was. Done in place: a copy of the request would cost its fields on the heap.
  const std::string_view rawPath = r.rawPath;
  r.path.erase(0, prefix_.size());
  if (!r.rawPath.empty()) r.rawPath.remove_prefix(prefix_.size());
  std::exception_ptr failure;
  try {
    co_await inner_->ServeHTTP(w, r);
  } catch (...) {
    failure = std::current_exception();
  }
  r.path.insert(0, prefix_);
  r.rawPath = rawPath;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace fileserver
