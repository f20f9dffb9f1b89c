// How a failed open or file-information read is answered.
#pragma once

#include <string_view>
#include <system_error>

namespace fileserver {

/// The status and plain-text body of an error answer.
struct ErrorAnswer {
  int status;
  std::string_view text;
};

/// Maps a system error to its answer: 404 for a missing file, 403 for denied access,
/// 500 for everything else.
ErrorAnswer AnswerForError(std::error_code error);

/// Takes a second look at a failed open of `path` that would otherwise be a 500: when a
/// leading part of the path (the last part not included) exists and is not a directory
/// (a.txt/b with a.txt a file), the path simply does not exist and ENOENT comes back.
/// Passing faults and other errors pass unchanged.
std::error_code ExamineOpenError(std::error_code error, std::string_view path);

}  // namespace fileserver
