/*
 * Checks directory listing at three levels: rendering entries as HTML, reading entries from an
 * open descriptor, and answering a request with the result. The ListingBody tests are data in,
 * text out, and touch no disk. The ReadDirectory and ServeListing tests build a TempTree, open a
 * descriptor on it and close that descriptor themselves once the call is over. ServeListing goes
 * through RunSync, so the recorder holds the finished answer when it is examined.
 */
#include "fileserver/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/logger.h"
#include "fileserver/fixture.h"
#include "support/coro.h"
#include "support/recorder.h"

namespace fileserver {
namespace {

// The input is unsorted and the wanted order goes by raw byte value: '&' (0x26) before '*' (0x2a),
// 'B' before 'a'. Link and text are escaped differently: q"&'.txt is percent-encoded to
// q%22&%27.txt and then HTML-escaped for the attribute. A colon in a name brings a leading "./",
// since a browser would otherwise take "x:" for a URL scheme.
TEST(ListingBodyTest, AwkwardNamesByteForByte) {
  std::vector<DirEntry> entries = {
      {"x:y", false},  {"img", true},          {"a b?.txt", false}, {"<b>.txt", false},
      {"B", false},    {"caf\xc3\xa9", false}, {"*", false},        {"q\"&'.txt", false},
      {".env", false}, {"c:d", true},          {"100%#", false},    {"&copy.txt", false},
      {"x&y.txt", false},
  };
  const std::string want =
      "<pre>\n"
      "<a href=\"&amp;copy.txt\">&amp;copy.txt</a>\n"
      "<a href=\"*\">*</a>\n"
      "<a href=\".env\">.env</a>\n"
      "<a href=\"100%25%23\">100%#</a>\n"
      "<a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a>\n"
      "<a href=\"B\">B</a>\n"
      "<a href=\"a%20b%3F.txt\">a b?.txt</a>\n"
      "<a href=\"./c:d/\">c:d/</a>\n"
      "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>\n"
      "<a href=\"img/\">img/</a>\n"
      "<a href=\"q%22&amp;%27.txt\">q&#34;&amp;&#39;.txt</a>\n"
      "<a href=\"x&amp;y.txt\">x&amp;y.txt</a>\n"
      "<a href=\"./x:y\">x:y</a>\n"
      "</pre>\n";
  EXPECT_EQ(ListingBody(entries), want);
}

TEST(ListingBodyTest, EmptyDirectory) { EXPECT_EQ(ListingBody({}), "<pre>\n</pre>\n"); }

TEST(ListingBodyTest, StarOnlyStaysBareAlone) {
  // "*/" is a directory named "*": escaped like any other name.
  EXPECT_EQ(ListingBody({{"*", true}}), "<pre>\n<a href=\"%2A/\">*/</a>\n</pre>\n");
}

TEST(ReadDirectoryTest, SymlinkToDirectoryIsNoDirectory) {
  testutil::TempTree tree;
  tree.Dir("img");
  tree.File("a.txt", "a");
  tree.Symlink("img", "link");
  tree.Symlink("nowhere", "dangling");
  int fd = ::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<DirEntry> entries;
  EXPECT_FALSE(ReadDirectory(fd, entries));
  ::close(fd);
  // The kernel returns entries in no set order, so sort them before checking by index.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_FALSE(entries[0].isDir);
  EXPECT_EQ(entries[1].name, "dangling");
  EXPECT_FALSE(entries[1].isDir);
  EXPECT_EQ(entries[2].name, "img");
  EXPECT_TRUE(entries[2].isDir);
  EXPECT_EQ(entries[3].name, "link");
  EXPECT_FALSE(entries[3].isDir);
}

TEST(ReadDirectoryTest, ManyEntriesSpanSeveralReads) {
  testutil::TempTree tree;
  constexpr int kEntries = 600;  // well past one 32 KiB batch with long names
  // With this padding each name is 201 to 203 bytes, so 600 names come to more than 120,000 bytes
  // and cannot fit in three batches.
  const std::string padding(200, 'n');
  for (int i = 0; i < kEntries; ++i) tree.File(padding + std::to_string(i), "");
  int fd = ::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<DirEntry> entries;
  EXPECT_FALSE(ReadDirectory(fd, entries));
  ::close(fd);
  EXPECT_EQ(entries.size(), static_cast<size_t>(kEntries));
}

TEST(ServeListingTest, UnreadableDirectoryIsLoggedAndAnswered500) {
  testutil::TempTree tree;
  tree.File("plain", "not a directory");
  // Opening a regular file succeeds, but getdents64 on it fails with ENOTDIR. That forces a read
  // error without using permissions, which root would bypass.
  int fd = ::open(tree.Path("plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int logPipe[2];
  // Non-blocking, so that if nothing was logged the read below returns -1 at once instead of
  // hanging.
  ASSERT_EQ(::pipe2(logPipe, O_NONBLOCK | O_CLOEXEC), 0);
  base::SetLogDescriptor(logPipe[1]);

  testing_support::ResponseRecorder w;
  testing_support::RunSync(ServeListing(w, fd, "res/plain"));

  // Point the logger back at stderr before the pipe is closed, or later log lines would go to a
  // closed descriptor.
  base::SetLogDescriptor(STDERR_FILENO);
  char buffer[512];
  ssize_t n = ::read(logPipe[0], buffer, sizeof buffer);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
  ::close(fd);

  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Error reading directory\n");
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_GT(n, 0);
  std::string line(buffer, static_cast<size_t>(n));
  EXPECT_NE(line.find(" http: error reading directory: getdents64 res/plain: Not a directory\n"),
            std::string::npos)
      << line;
}

TEST(ServeListingTest, WritesTheBodyOnceAsHtml) {
  testutil::TempTree tree;
  tree.File("b", "");
  tree.Dir("a");
  int fd = ::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  testing_support::ResponseRecorder w;
  testing_support::RunSync(ServeListing(w, fd, tree.Root()));
  ::close(fd);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "<pre>\n<a href=\"a/\">a/</a>\n<a href=\"b\">b</a>\n</pre>\n");
}

}  // namespace
}  // namespace fileserver
