// The answer for one open file: validators, preconditions, type, ranges and body.
#pragma once

#include "base/task.h"
#include <cstdint>
#include <string_view>

#include "fileserver/conditional.h"
#include "httpserver/request.h"
#include "httpserver/response_writer.h"

namespace fileserver {

/// What the file answer needs to know about the open file.
struct FileInfo {
  std::string_view baseName;  // of the path that was opened; its extension gives the type
  int64_t size = 0;
  ModTime modtime;
};

/// Sets Last-Modified (IMF-fixdate, whole seconds) unless the time is unspecified.
void SetLastModified(httpserver::ResponseWriter& w, ModTime modtime);

/// Answers with the file `fd`: the whole file, one range or several, a 304/412 when a
/// precondition says so, or a 416 for an unusable Range. No file bytes for HEAD.
base::Task<void> ServeContent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                   int fd, const FileInfo& info);

}  // namespace fileserver
