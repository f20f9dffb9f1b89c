/*
 * Reads the whole directory before any of the answer goes out, so a failed read can still become a
 * 500 rather than a page cut short.
 */
#include "fileserver/listing.h"

#include "base/logger.h"

namespace fileserver {

base::Task<void> ServeListing(httpserver::ResponseWriter& w, int dirfd,
                                   std::string_view path) {
  std::vector<DirEntry> entries;
  if (std::error_code error = ReadDirectory(dirfd, entries)) {
    std::string reason = "getdents64 ";
    reason.append(path).append(": ").append(error.message());
    base::Logf("http: error reading directory: %v", reason);
    co_await httpserver::Error(w, "Error reading directory", 500);
    co_return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Kept in a named local because the write may suspend.
  const std::string body = ListingBody(std::move(entries));
  co_await w.Write(body);
}

}  // namespace fileserver
