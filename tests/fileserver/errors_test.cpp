#include "fileserver/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fileserver/fixture.h"

namespace fileserver {
namespace {

std::error_code sys(int value) { return std::error_code(value, std::system_category()); }

TEST(AnswerForErrorTest, Table) {
  struct Case {
    std::error_code error;
    int status;
    std::string_view text;
  } cases[] = {
      {sys(ENOENT), 404, "404 page not found"},
      {sys(EACCES), 403, "403 Forbidden"},
      {sys(EPERM), 403, "403 Forbidden"},
      {sys(ENOTDIR), 500, "500 Internal Server Error"},
      {sys(ELOOP), 500, "500 Internal Server Error"},
      {sys(EINVAL), 500, "500 Internal Server Error"},
      // Only the system's numbers count; another category's 2 is not ENOENT.
      {std::error_code(ENOENT, std::generic_category()), 500, "500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    ErrorAnswer answer = AnswerForError(c.error);
    EXPECT_EQ(answer.status, c.status) << c.error.message();
    EXPECT_EQ(answer.text, c.text) << c.error.message();
  }
}

TEST(ExamineOpenErrorTest, PathThroughAFileDoesNotExist) {
  testutil::TempTree tree;
  tree.File("a.txt", "a");
  tree.Dir("d");
  tree.Symlink("d", "dlink");
  struct Case {
    std::string path;
    std::error_code in;
    std::error_code want;
  } cases[] = {
      {tree.Path("a.txt/b"), sys(ENOTDIR), sys(ENOENT)},
      {tree.Path("d/a.txt/b"), sys(ENOTDIR), sys(ENOTDIR)},  // d/a.txt is missing: stays
      {tree.Path("dlink/x/y"), sys(ENOTDIR), sys(ENOTDIR)},  // links are followed
      {tree.Path("d/x"), sys(ELOOP), sys(ELOOP)},
      {tree.Path("a.txt/b"), sys(EACCES), sys(EACCES)},  // only 500s are examined
      {"", sys(EINVAL), sys(EINVAL)},
      // The last part is never examined: an existing file that fails to open for a
      // reason of its own is no missing file.
      {tree.Path("a.txt"), sys(EIO), sys(EIO)},
      {tree.Path("d"), sys(ENXIO), sys(ENXIO)},
      // Out of descriptors or memory: never examined, whatever the path.
      {tree.Path("a.txt"), sys(EMFILE), sys(EMFILE)},
      {tree.Path("a.txt"), sys(ENFILE), sys(ENFILE)},
      {tree.Path("a.txt"), sys(ENOMEM), sys(ENOMEM)},
      {tree.Path("a.txt/b"), sys(EMFILE), sys(EMFILE)},
  };
  for (const Case& c : cases) EXPECT_EQ(ExamineOpenError(c.in, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace fileserver
