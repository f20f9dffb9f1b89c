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

std::error_code ExamineOpenError(std::error_code error, std::string_view path) {
  if (AnswerForError(error).status != 500) return error;
  // Walk the leading parts shortest first; the first one that cannot be examined ends
  // the walk with the original failure, the first one that is no directory explains it.
  size_t end = 0;
  while (end < path.size()) {
    size_t slash = path.find('/', end);
    if (slash == std::string_view::npos) slash = path.size();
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
