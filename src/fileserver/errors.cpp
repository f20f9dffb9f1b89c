#include "fileserver/errors.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace fileserver {

ErrorAnswer AnswerForError(std::error_code error) {
  if (error.category() == std::system_category()) {
    switch (error.value()) {
      case ENOENT:
        return {404, "404 page not found"};
      case EACCES:
      case EPERM:
        return {403, "403 Forbidden"};
      default:
        break;
    }
  }
  return {500, "500 Internal Server Error"};
}

namespace {

// A passing shortage is never a sign that the file is missing.
bool isPassingFault(std::error_code error) {
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::error_code ExamineOpenError(std::error_code error, std::string_view path) {
  if (AnswerForError(error).status != 500) return error;
  // Out of descriptors or memory the file may well be there: a 404 would be cached as
  // its absence.
  if (isPassingFault(error)) return error;
  // Walk the leading parts shortest first, never the last one: that one exists whenever
  // the open failed for a reason of its own, and would turn every such failure into 404.
  // The first part that cannot be examined ends the walk with the original failure, the
  // first one that is no directory explains it.
  size_t end = 0;
  for (;;) {
    size_t slash = path.find('/', end);
    if (slash == std::string_view::npos) break;
    bool emptyPart = slash == end;
    end = slash + 1;
    if (emptyPart) continue;
    std::string part(path.substr(0, slash));
    struct stat st;
    if (::stat(part.c_str(), &st) != 0) return error;
    if (!S_ISDIR(st.st_mode)) return std::error_code(ENOENT, std::system_category());
  }
  return error;
}

}  // namespace fileserver
