// The answer for one open file: validators, preconditions, type, ranges and body.
#pragma once

#include "base/task.h"
#include <cstdint>
#include <string>
#include <string_view>

#include "fileserver/conditional.h"
#include "fileserver/file_cache.h"
#include "fileserver/fill_table.h"
#include "httpserver/request.h"
#include "httpserver/response_writer.h"

namespace utils {
class CompressingWriter;
}  // namespace utils

namespace fileserver {

/// What the file answer needs to know about the open file.
struct FileInfo {
  std::string_view baseName;  // of the path that was opened; its extension gives the type
  int64_t size = 0;
  ModTime modtime;
};

/// Sets Last-Modified (IMF-fixdate, whole seconds) unless the time is unspecified.
void SetLastModified(httpserver::ResponseWriter& w, ModTime modtime);

/// The Last-Modified value for `modtime`; empty when the time is unspecified.
std::string LastModifiedText(ModTime modtime);

/// The modification time that `key` holds.
ModTime ModTimeOf(const FileKey& key);

/// Where a whole-file answer may be kept, and under which key.
struct Keeping {
  FileCache& cache;
  /// The bodies outside the cache, which concurrent misses of one file share.
  FillTable& fills;
  /// The path the file was opened by; empty when the answer is not to be kept.
  std::string_view path;
  /// What the open file's own stat gave.
  FileKey key;
};

/// Answers with the file `fd`: the whole file, one range or several, a 304/412 when a
/// precondition says so, or a 416 for an unusable Range. No file bytes for HEAD. A whole
/// regular file within the cache's limits is read (and compressed, when `compressing`
/// is the writer) in one go while the budget of bodies outside the cache has room, and
/// kept when it did not change meanwhile; a request that misses while another makes the
/// same body waits for it and shares it.
base::Task<void> ServeContent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                              int fd, const FileInfo& info, const Keeping& keeping,
                              utils::CompressingWriter* compressing);

/// Answers from a kept body as ServeContent would from its file: validators,
/// preconditions, the kept type, and the body in one send. The caller has checked that
/// the request has no Range and that no Content-Type was set before.
base::Task<void> ServeKept(httpserver::ResponseWriter& w, const httpserver::Request& r,
                           const KeptBody& kept, utils::CompressingWriter* compressing);

}  // namespace fileserver
