// A directory's entries and the listing page made of them: one link per entry inside a
// <pre> block.
#pragma once

#include <string>
#include <system_error>
#include <vector>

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

}  // namespace fileserver
