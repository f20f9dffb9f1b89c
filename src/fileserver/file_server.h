// Serves the files of one directory tree: files, index pages, listings and redirects
// to the canonical form of a path.
#pragma once

#include "base/task.h"
#include <memory>
#include <string>

#include "fileserver/file_cache.h"
#include "fileserver/fill_table.h"
#include "httpserver/request.h"
#include "httpserver/response_writer.h"

namespace fileserver {

class FileServer : public httpserver::Handler {
 public:
  /// Serves the tree under `root`; empty text means the working directory, and a
  /// relative root is resolved afresh at every open.
  explicit FileServer(std::string root, CacheLimits limits = {});

  /// Answers from the tree for the request path; never reads the body and never
  /// changes anything under the root.
  base::Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;

  /// What the kept answers take now (for tests and measurements).
  const FileCache& Cache() const { return cache_; }
  /// The whole bodies outside the cache (for tests and measurements).
  FillTable& Fills() { return fills_; }

 private:
  std::string root_;
  FillTable fills_;
  FileCache cache_;
};

}  // namespace fileserver
