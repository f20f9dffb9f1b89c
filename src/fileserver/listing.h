// Directory listings: one link per entry inside a <pre> block.
#pragma once

#include "base/task.h"
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "httpserver/response_writer.h"

namespace fileserver {

struct DirEntry {
  std::string name;
  /// As the directory reports it: a symbolic link is no directory, whatever it names.
  bool isDir = false;
};

/// Reads every entry of the open directory `dirfd` ("." and ".." left out), appending
/// to `entries`. Reads from the descriptor's current position.
std::error_code ReadDirectory(int dirfd, std::vector<DirEntry>& entries);

/// The listing page for `entries`, sorted here by name in byte order.
std::string ListingBody(std::vector<DirEntry> entries);

/// Answers with the listing of `dirfd`; `path` names the directory in the log line when
/// its entries cannot be read (the answer is then 500 "Error reading directory").
base::Task<void> ServeListing(httpserver::ResponseWriter& w, int dirfd, std::string_view path);

}  // namespace fileserver
