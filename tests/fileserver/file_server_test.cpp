/*
 * Checks how files and directories are answered over HTTP by sending requests to handlers
 * in-process and comparing status, header fields and body with literal expectations. The fixture
 * builds a new directory tree for a test and puts a `FileServer` on its root behind a
 * `StripPrefix` that removes the leading slash. A request goes through `Serve` into that chain and
 * comes back as an `Answer`. Expected bodies are cut from the same generated 1000 bytes that were
 * written to `a.txt`, so ranges can be checked byte for byte. Helpers cover what a plain request
 * can't: a child process that gives up root, a multipart parser and a guard for the working
 * directory.
 */
#include "fileserver/file_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fileserver/fixture.h"
#include "fileserver/range.h"
#include "fileserver/strip_prefix.h"

namespace fileserver {
namespace {

using testutil::Answer;
using testutil::Call;
using testutil::Serve;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The two dates below are this time and the second before it, written as HTTP dates. All three
// must change together, since the conditional tests rely on "equal" and "one second earlier".
constexpr int64_t kFileTime = 1700000000;
constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kOneSecondEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

// Fills the string with capital letters in a pattern that shows a shifted slice. Neighbours differ
// by 7 letters, and after 26 bytes the sequence starts one letter further on: index 0 gives A, 1
// gives H, 26 gives B. The pattern repeats only after 676 bytes, so a range read from a wrong
// nearby offset doesn't match.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

// Built on the first call and kept for the life of the process, so the reference stays valid
// across tests.
const std::string& content() {
  static const std::string bytes = patternBytes(1000);
  return bytes;
}

// Takes a start and a length, not the first and last position of a Range field: "bytes=900-999" is
// slice(900, 100). A start beyond 1000 throws.
std::string slice(size_t start, size_t length) { return content().substr(start, length); }

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("a.txt", content());
    // The sub-second part is deliberately not zero. HTTP dates hold whole seconds, so the server
    // has to drop it both when it writes Last-Modified and when it compares a date sent by the
    // client.
    tree_.SetMtime("a.txt", kFileTime, 500000000);
    tree_.File("empty", "");
    tree_.File("epoch.txt", "old");
    tree_.SetMtime("epoch.txt", 0, 0);
    // The extension is meant to be unknown, which leaves the leading bytes to decide the type.
    tree_.File("doc.qqq", "%PDF-1.4 something");
    tree_.File(".env", "SECRET=1\n");
    tree_.Fifo("pipe");
    tree_.Dir("docs");
    tree_.Dir("docs/img");
    tree_.File("docs/a b?.txt", "");
    tree_.File("docs/x:y", "");
    tree_.File("docs/<b>.txt", "");
    tree_.File("docs/B", "");
    tree_.Dir("docs/c:d");
    tree_.File("docs/100%#\r\n", "");
    // The link's target is relative to `docs`, so it leads to `docs/img`. The listing and redirect
    // tests use it to tell the link itself from the directory behind it.
    tree_.Symlink("img", "docs/link");
    tree_.Dir("site");
    tree_.File("site/index.html", "<h1>site</h1>\n");
    tree_.Dir("noindex");
    tree_.Dir("noindex/index.html");
    // Has to come after the entries of `docs` are made, because adding an entry updates the
    // directory's own modification time.
    tree_.SetMtime("docs", kFileTime, 0);
    server_ = std::make_unique<StripPrefix>("/", std::make_unique<FileServer>(tree_.Root()));
  }

  // Sends a request with `Call`'s default method through the fixture's server. Tests that need
  // another method or preset response fields call `Serve` themselves.
  Answer Get(const std::string& target, Fields fields = {}) {
    return Serve(*server_, Call{.target = target, .fields = std::move(fields)});
  }

  // Declared before the server, so the server is destroyed first and never outlives the tree it
  // reads.
  testutil::TempTree tree_;
  std::unique_ptr<httpserver::Handler> server_;
};

TEST_F(FileServerTest, WholeFile) {
  Answer a = Get("/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, content());
  EXPECT_EQ(a.Get("Content-Type"), kPlainText);
  EXPECT_EQ(a.Get("Content-Length"), "1000");
  EXPECT_EQ(a.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.Get("Last-Modified"), kLastModified);
}

// Method names are case-sensitive, so "head" is answered with the body and only "HEAD" goes
// without. The header must equal that of a GET field by field, Content-Length included.
TEST_F(FileServerTest, EveryMethodGetsTheFileHeadWithoutBody) {
  Answer get = Get("/a.txt");
  for (std::string method : {"POST", "PUT", "DELETE", "head", "HEAD"}) {
    SCOPED_TRACE(method);
    Answer a = Serve(*server_, Call{.method = method, .target = "/a.txt"});
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(std::ranges::equal(a.header.Fields(), get.header.Fields()));
    EXPECT_EQ(a.body, method == "HEAD" ? "" : content());
  }
  // Reads the file back from disk to show that PUT and DELETE were answered like a read and
  // changed nothing.
  std::ifstream in(tree_.Path("a.txt"), std::ios::binary);
  std::stringstream onDisk;
  onDisk << in.rdbuf();
  EXPECT_EQ(onDisk.str(), content());
}

// The preset field stands for an outer layer that encodes the body. The file's size would then be
// the wrong length to announce, so the server has to leave it out while still writing the same
// bytes.
TEST_F(FileServerTest, ContentEncodingLeavesLengthOut) {
  Answer a =
      Serve(*server_, Call{.target = "/a.txt", .presetResponse = {{"Content-Encoding", "gzip"}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.Has("Content-Length"));
  EXPECT_EQ(a.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(a.body, content());

  // An empty coding is no coding.
  Answer b =
      Serve(*server_, Call{.target = "/a.txt", .presetResponse = {{"Content-Encoding", ""}}});
  EXPECT_EQ(b.Get("Content-Length"), "1000");
}

// `/empty` has neither an extension nor bytes to sniff and falls back to plain text. `/site/`
// takes its type from the index page's extension, not from the directory's name.
TEST_F(FileServerTest, TypeFromExtensionThenSniffing) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/empty", kPlainText},
      {"/doc.qqq", "application/pdf"},
      {"/site/", kHtml},
      {"/a.txt", kPlainText},
  };
  for (const Case& c : cases) {
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.Get("Content-Type"), c.type) << c.target;
  }
  Answer empty = Get("/empty");
  EXPECT_EQ(empty.Get("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(FileServerTest, DotFilesAreServed) {
  Answer a = Get("/.env");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "SECRET=1\n");
}

// A modification time of zero counts as unknown. The date sent is far later than 1970, so
// comparing it with the file's time would give 304; the 200 shows that the comparison is skipped.
TEST_F(FileServerTest, EpochTimeGivesNoLastModified) {
  Answer a = Get("/epoch.txt", {{"If-Modified-Since", kLastModified}});
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.Has("Last-Modified"));
  EXPECT_EQ(a.body, "old");
}

// Opening a FIFO for reading normally waits for a writer, and none exists here. A server that
// opened it in blocking mode would hang this test rather than fail it.
TEST_F(FileServerTest, FifoCannotSeekAndDoesNotBlock) {
  Answer a = Get("/pipe");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "seeker can't seek\n");
}

TEST_F(FileServerTest, IndexPage) {
  Answer a = Get("/site/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<h1>site</h1>\n");
  EXPECT_EQ(a.Get("Content-Type"), kHtml);
  EXPECT_EQ(a.Get("Content-Length"), "14");
  EXPECT_EQ(a.Get("Accept-Ranges"), "bytes");
  EXPECT_TRUE(a.Has("Last-Modified"));
}

TEST_F(FileServerTest, ListingOfDocs) {
  Answer a = Get("/docs/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Get("Content-Type"), kHtml);
  EXPECT_FALSE(a.Has("Content-Length"));
  EXPECT_EQ(a.Get("Last-Modified"), kLastModified);
  // Entries are sorted by byte value, so digits and "<" come before capitals and capitals before
  // small letters. A name is escaped twice in different ways: percent-encoded in the link,
  // HTML-escaped in the text. "c:d" and "x:y" get "./" in front, since a browser would otherwise
  // read the part before the colon as a URL scheme. `link` has no trailing slash because the entry
  // is the symlink, not the directory it leads to.
  EXPECT_EQ(a.body,
            "<pre>\n"
            "<a href=\"100%25%23%0D%0A\">100%#\r\n</a>\n"
            "<a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a%20b%3F.txt\">a b?.txt</a>\n"
            "<a href=\"./c:d/\">c:d/</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
  EXPECT_EQ(Get("/docs/img/").body, "<pre>\n</pre>\n");
}

TEST_F(FileServerTest, ListingOfRootWithoutIndex) {
  Answer a = Get("/");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("<pre>\n<a href=\".env\">.env</a>\n")) << a.body;
  EXPECT_NE(a.body.find("<a href=\"docs/\">docs/</a>\n"), std::string::npos);
}

// Finding something called index.html isn't enough; it must not be a directory. Here the server
// falls back to the listing, which shows it as an ordinary subdirectory.
TEST_F(FileServerTest, IndexNamedDirectoryIsNoIndexPage) {
  Answer a = Get("/noindex/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<pre>\n<a href=\"index.html/\">index.html/</a>\n</pre>\n");
}

TEST_F(FileServerTest, ListingIfModifiedSince) {
  struct Case {
    Fields fields;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", kLastModified}}, 304},
      {{{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", kOneSecondEarlier}}, 200},
      // Listings look at no other conditional field.
      {{{"If-None-Match", "*"}}, 200},
      {{{"If-Match", "\"x\""}}, 200},
      {{{"If-Unmodified-Since", kOneSecondEarlier}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields[0].first + ": " + c.fields[0].second);
    Answer a = Get("/docs/", c.fields);
    EXPECT_EQ(a.status, c.status);
    // A 304 has to stop before the listing is written, so neither the body nor its type may
    // appear.
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_FALSE(a.Has("Content-Type"));
    } else {
      EXPECT_TRUE(a.body.starts_with("<pre>\n"));
    }
  }
}

// Locations are relative to the requested URL: "docs/" sent for `/docs` resolves to `/docs/`, and
// "../a.txt" sent for `/a.txt/` resolves to `/a.txt`. The index.html redirect goes by the name
// alone, which is why it also happens under a directory that doesn't exist. A query is carried
// over unchanged.
TEST_F(FileServerTest, CanonicalRedirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},
      {"/index.html?x=1", "./?x=1"},
      {"/no/such/dir/index.html", "./"},
      {"/site/index.html", "./"},
      {"/docs", "docs/"},
      {"/docs?a=b", "docs/?a=b"},
      {"/docs/img", "img/"},
      {"/docs/link", "link/"},  // the link is followed to a directory
      {"/a.txt/", "../a.txt"},
      {"/a.txt//", "../a.txt"},
      {"/docs/x:y/?q=%20", "../x:y?q=%20"},
      // Decoded as the path names it, but never with a byte that changes the reference.
      {"/docs/a%20b%3F.txt/", "../a b%3F.txt"},
      {"/docs/c:d", "./c:d/"},
      {"/docs/100%25%23%0D%0A/", "../100%25%23%0D%0A"},
      {"/docs?", "docs/"},  // an empty query adds nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.Get("Location"), c.location);
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.Has("Content-Type"));
  }
}

// A path that runs through a regular file, such as `/a.txt/b`, counts as missing and not as a
// server error. A decoded null byte is answered 500 before it could cut the name short in a system
// call: "/a%00.txt" must not be looked up as "a".
TEST_F(FileServerTest, ErrorAnswers) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/a.txt/b", 404, "404 page not found\n"},
      {"/docs/B/c/d", 404, "404 page not found\n"},
      {"/../../../etc/passwd", 404, "404 page not found\n"},  // cleaned into the root
      {"/%00", 500, "500 Internal Server Error\n"},
      {"/a%00.txt", 500, "500 Internal Server Error\n"},
      {"/docs/%00/", 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Get(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Get("Content-Type"), kPlainText);
    EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff");
  }
}

// The second target hides its dots behind percent-encoding, so it only passes if ".." is resolved
// after decoding. Steps above the root are dropped, which leaves `/a.txt`.
TEST_F(FileServerTest, TraversalStaysInsideTheRoot) {
  EXPECT_EQ(Get("/docs/../a.txt").body, content());
  EXPECT_EQ(Get("/%2e%2e/%2e%2e/a.txt").body, content());
}

// Returns a bool instead of using test macros because it may run in the forked child, where a
// recorded failure would be lost to the parent.
bool isForbiddenAnswer(httpserver::Handler& server, const std::string& target) {
  Answer a = Serve(server, Call{.target = target});
  return a.status == 403 && a.body == "403 Forbidden\n";
}

// Whether `target` is answered 403 "403 Forbidden" for a user without privileges. Root
// reads anything, so then the request runs in a child that gives up its rights and
// answers through its exit status. nullopt when that cannot be arranged.
std::optional<bool> forbiddenWithoutPrivilege(httpserver::Handler& server,
                                              const std::string& target) {
  if (::geteuid() != 0) return isForbiddenAnswer(server, target);
  constexpr uid_t kNobody = 65534;
  // An exit status has only 8 bits, so this must fit in them and differ from the 0 and 1 that
  // carry the answer.
  constexpr int kCannotDrop = 255;
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since after `setuid` the process no longer has the right to change it.
    // `_exit` ends the child without running destructors or exit handlers, so the copied fixture
    // and the test framework do nothing a second time.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kCannotDrop);
    ::_exit(isForbiddenAnswer(server, target) ? 0 : 1);
  }
  int wstatus = 0;
  // A failed fork, a failed wait and a child killed by a signal all mean that no answer was
  // obtained, which is not the same as "not forbidden".
  if (child < 0 || ::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) {
    return std::nullopt;
  }
  if (WEXITSTATUS(wstatus) == kCannotDrop) return std::nullopt;
  return WEXITSTATUS(wstatus) == 0;
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // The unprivileged user must be able to pass through the root directory. Otherwise the 403 could
  // come from the root and say nothing about the locked file.
  ASSERT_EQ(::chmod(tree_.Root().c_str(), 0755), 0);
  tree_.File("secret.txt", "no");
  tree_.Lock("secret.txt");
  auto forbidden = forbiddenWithoutPrivilege(*server_, "/secret.txt");
  if (!forbidden) GTEST_SKIP() << "cannot give up privileges here";
  EXPECT_TRUE(*forbidden);
}

// Shows that the directory itself is opened before its index page is considered. If the index were
// tried first, this request would return "hidden" with 200.
TEST_F(FileServerTest, UnopenableDirectoryIsForbiddenDespiteItsIndex) {
  ASSERT_EQ(::chmod(tree_.Root().c_str(), 0755), 0);
  tree_.Dir("locked");
  tree_.File("locked/index.html", "hidden");
  ASSERT_EQ(::chmod(tree_.Path("locked/index.html").c_str(), 0644), 0);
  // Searchable but not readable: the index page could be opened, the directory not.
  ASSERT_EQ(::chmod(tree_.Path("locked").c_str(), 0111), 0);
  auto forbidden = forbiddenWithoutPrivilege(*server_, "/locked/");
  // Restored before the skip or the check below can end the test, so the directory is readable
  // again in either case.
  ASSERT_EQ(::chmod(tree_.Path("locked").c_str(), 0755), 0);
  if (!forbidden) GTEST_SKIP() << "cannot give up privileges here";
  EXPECT_TRUE(*forbidden);
}

TEST_F(FileServerTest, RangeRequests) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // nullptr: absent
    std::string body;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", slice(0, 100)},
      {"bytes=-100", 206, "bytes 900-999/1000", slice(900, 100)},
      {"bytes=900-", 206, "bytes 900-999/1000", slice(900, 100)},
      {"bytes=990-2000", 206, "bytes 990-999/1000", slice(990, 10)},
      {"bytes=-5000", 206, "bytes 0-999/1000", content()},
      {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=1000-2000", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=1000-,0-0", 206, "bytes 0-0/1000", slice(0, 1)},
      {"bytes=5-1", 416, nullptr, "invalid range\n"},
      {"bytes=a-b", 416, nullptr, "invalid range\n"},
      {"bytes=1", 416, nullptr, "invalid range\n"},
      {"items=0-1", 416, nullptr, "invalid range\n"},
      {"BYTES=0-1", 416, nullptr, "invalid range\n"},
      {"bytes=0-99999999999999999999", 416, nullptr, "invalid range\n"},
      {"bytes=", 200, nullptr, content()},
      {"bytes=0-999,0-999", 200, nullptr, content()},
      {"bytes=0-499,500-999,0-0", 200, nullptr, content()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = Get("/a.txt", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.contentRange) {
      EXPECT_EQ(a.Get("Content-Range"), c.contentRange);
    } else {
      EXPECT_FALSE(a.Has("Content-Range"));
    }
    EXPECT_EQ(a.Get("Last-Modified"), kLastModified);
    EXPECT_EQ(a.Get("Content-Type"), kPlainText);
    // The range error keeps Last-Modified but replaces the body with a message, so Accept-Ranges
    // must be gone.
    if (c.status == 416) {
      EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(a.Has("Accept-Ranges"));
    } else {
      EXPECT_EQ(a.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// The cases fix the order of evaluation. If-Match comes first and makes If-Unmodified-Since
// irrelevant; If-None-Match follows and makes If-Modified-Since irrelevant; Range with If-Range
// comes last. "*" matches because the file exists, while the tag "abc" matches nothing. A matching
// If-None-Match gives 304 for GET but 412 for POST. If-Range is honoured for GET but not for POST,
// so the POST case still gets its range.
TEST_F(FileServerTest, ConditionalRequests) {
  const char* range = "bytes=0-9";
  struct Case {
    const char* name;
    const char* method;
    Fields fields;
    int status;
  } cases[] = {
      {"ModifiedSinceEqual", "GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"ModifiedSinceEqualHead", "HEAD", {{"If-Modified-Since", kLastModified}}, 304},
      {"ModifiedSinceEarlier", "GET", {{"If-Modified-Since", kOneSecondEarlier}}, 200},
      {"ModifiedSinceUnparsable", "GET", {{"If-Modified-Since", "not a date"}}, 200},
      {"ModifiedSinceOnPost", "POST", {{"If-Modified-Since", kLastModified}}, 200},
      {"NoneMatchStarGet", "GET", {{"If-None-Match", "*"}}, 304},
      {"NoneMatchStarPost", "POST", {{"If-None-Match", "*"}}, 412},
      {"NoneMatchTagBeatsModifiedSince",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kLastModified}},
       200},
      {"MatchStar", "GET", {{"If-Match", "*"}}, 200},
      {"MatchTag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"MatchStarOverridesUnmodifiedSince",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kOneSecondEarlier}},
       200},
      {"UnmodifiedSinceEarlier", "GET", {{"If-Unmodified-Since", kOneSecondEarlier}}, 412},
      {"UnmodifiedSinceEqual", "GET", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"UnmodifiedSinceLater",
       "GET",
       {{"If-Unmodified-Since", "Sat, 01 Jan 2050 00:00:00 GMT"}},
       200},
      {"PreconditionBeforeNotModified",
       "GET",
       {{"If-Match", "\"abc\""}, {"If-None-Match", "*"}},
       412},
      {"IfRangeTag", "GET", {{"Range", range}, {"If-Range", "\"abc\""}}, 200},
      {"IfRangeLastModified", "GET", {{"Range", range}, {"If-Range", kLastModified}}, 206},
      {"IfRangeOtherDate", "GET", {{"Range", range}, {"If-Range", kOneSecondEarlier}}, 200},
      {"IfRangeGarbage", "GET", {{"Range", range}, {"If-Range", "garbage"}}, 200},
      {"RangeOnPost", "POST", {{"Range", range}, {"If-Range", "\"abc\""}}, 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Serve(*server_, Call{.method = c.method, .target = "/a.txt", .fields = c.fields});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Get("Last-Modified"), kLastModified);
    switch (c.status) {
      case 304:
      case 412:
        EXPECT_EQ(a.body, "");
        EXPECT_FALSE(a.Has("Content-Length"));
        EXPECT_FALSE(a.Has("Content-Type"));
        break;
      case 206:
        EXPECT_EQ(a.Get("Content-Range"), "bytes 0-9/1000");
        // Wrapping "HEAD" in a string makes this compare the text; two `const char*` values would
        // compare addresses.
        EXPECT_EQ(a.body, c.method == std::string("HEAD") ? "" : slice(0, 10));
        break;
      default:
        EXPECT_FALSE(a.Has("Content-Range"));
        EXPECT_EQ(a.Get("Content-Length"), "1000");
        EXPECT_EQ(a.body, c.method == std::string("HEAD") ? "" : content());
    }
  }
}

// Splits a multipart/byteranges body into its parts, checking the framing on the way.
struct Part {
  std::string contentRange;
  std::string contentType;
  std::string bytes;
};

// Walks the body from delimiter to delimiter. `pos` stands at the start of a part's header on each
// pass. Broken framing that leaves nothing to continue from is recorded as a failure and returns
// the parts found so far, so callers must check the count before indexing.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t pos = 0;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and can't be used
  // in a function that returns one. A body shorter than the delimiter then ends at the failed
  // search below.
  EXPECT_TRUE(body.starts_with(delimiter + "\r\n"));
  pos = delimiter.size() + 2;
  for (;;) {
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "part without an end of header";
      return parts;
    }
    std::string head = body.substr(pos, headEnd - pos);
    Part part;
    // The type's name includes the line break before it, so one search both finds Content-Type and
    // marks the end of the Content-Range value. This fixes the order of the two fields.
    const std::string rangeName = "Content-Range: ", typeName = "\r\nContent-Type: ";
    size_t typeAt = head.find(typeName);
    EXPECT_TRUE(head.starts_with(rangeName)) << head;
    if (typeAt == std::string::npos) {
      ADD_FAILURE() << "no Content-Type in " << head;
      return parts;
    }
    part.contentRange = head.substr(rangeName.size(), typeAt - rangeName.size());
    part.contentType = head.substr(typeAt + typeName.size());
    // The line break before a delimiter belongs to the delimiter, not to the part. Searching for
    // both together keeps those two bytes out of `part.bytes`.
    size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part without a delimiter after it";
      return parts;
    }
    part.bytes = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(part);
    pos = next + 2 + delimiter.size();
    // Two dashes right after the delimiter mark the end of the body; a plain line break means
    // another part follows.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
  }
}

TEST_F(FileServerTest, MultipartBodyCarriesEveryRangeInOrder) {
  struct Case {
    const char* range;
    // Start and length, so "3-4" is {3, 2} and the suffix "-10" of 1000 bytes is {990, 10}.
    std::vector<std::pair<size_t, size_t>> parts;
  } cases[] = {
      {"bytes=0-1,3-4", {{0, 2}, {3, 2}}},
      {"bytes=500-599,0-9,-10", {{500, 100}, {0, 10}, {990, 10}}},
      {"bytes=0-0,0-0,999-", {{0, 1}, {0, 1}, {999, 1}}},
  };
  const std::string prefix = "multipart/byteranges; boundary=";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = Get("/a.txt", {{"Range", c.range}});
    EXPECT_EQ(a.status, 206);
    // With several ranges the field moves into the parts, and the top-level header carries the
    // boundary instead.
    EXPECT_FALSE(a.Has("Content-Range"));
    std::string type(a.Get("Content-Type"));
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.Get("Content-Length"), std::to_string(a.body.size()));

    std::vector<Part> parts = parseMultipart(a.body, boundary);
    // Must stop the test on a mismatch, since the loop indexes the expected parts by the same
    // counter. Repeated and out-of-order ranges are kept as asked, neither merged nor sorted.
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      auto [start, length] = c.parts[i];
      EXPECT_EQ(parts[i].contentRange, "bytes " + std::to_string(start) + "-" +
                                           std::to_string(start + length - 1) + "/1000");
      EXPECT_EQ(parts[i].contentType, kPlainText);
      EXPECT_EQ(parts[i].bytes, slice(start, length));
    }
  }
}

// One byte per range, each a different one: "bytes=0-0,1-1,...".
std::string byteRanges(size_t count) {
  std::string text = "bytes=";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(i) + "-" + std::to_string(i);
  }
  return text;
}

// TooManyRanges: past the limit the field is answered as if it were absent.
TEST_F(FileServerTest, TooManyRangesGetTheWholeFile) {
  Answer many = Get("/a.txt", {{"Range", byteRanges(kMaxRanges + 1)}});
  EXPECT_EQ(many.status, 200);
  EXPECT_FALSE(many.Has("Content-Range"));
  EXPECT_EQ(many.Get("Content-Type"), kPlainText);
  EXPECT_EQ(many.Get("Content-Length"), "1000");
  EXPECT_EQ(many.body, content());

  // Exactly the limit is still accepted, so the bound is inclusive. The ranges cover one byte
  // each, which keeps their sum from being the reason for a whole-file answer.
  Answer limit = Get("/a.txt", {{"Range", byteRanges(kMaxRanges)}});
  EXPECT_EQ(limit.status, 206);
  std::string type(limit.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::vector<Part> parts = parseMultipart(limit.body, type.substr(prefix.size()));
  ASSERT_EQ(parts.size(), kMaxRanges);
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].bytes, slice(i, 1));
}

// The length has to count delimiters and part headers as well as file bytes, and be known without
// sending them. Comparing two separate answers works even if their boundaries differ, because a
// boundary has a fixed length of 60.
TEST_F(FileServerTest, MultipartHeadStatesTheLengthWithoutABody) {
  Fields range = {{"Range", "bytes=0-1,3-4"}};
  Answer get = Get("/a.txt", range);
  Answer head = Serve(*server_, Call{.method = "HEAD", .target = "/a.txt", .fields = range});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Get("Content-Length"), get.Get("Content-Length"));
  EXPECT_EQ(head.Get("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(FileServerTest, MultipartUnderContentEncodingHasNoLength) {
  Answer a = Serve(*server_, Call{.target = "/a.txt",
                                  .fields = {{"Range", "bytes=0-1,3-4"}},
                                  .presetResponse = {{"Content-Encoding", "gzip"}}});
  EXPECT_EQ(a.status, 206);
  EXPECT_FALSE(a.Has("Content-Length"));
  EXPECT_TRUE(a.body.ends_with("--\r\n"));
}

// The working directory is the process's; each test that moves it puts it back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) {
    // With a null buffer `getcwd` allocates the string itself, so it has to be released with
    // `free`. On failure it returns null and "/" is used as the place to go back to.
    char* old = ::getcwd(nullptr, 0);
    old_ = old ? old : "/";
    std::free(old);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~WorkingDirectory() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST_F(FileServerTest, RelativeAndEmptyRoots) {
  std::string parent = tree_.Root().substr(0, tree_.Root().rfind('/'));
  std::string leaf = tree_.Root().substr(parent.size() + 1);
  WorkingDirectory cd(parent);
  // The last spelling climbs out of the parent and comes back down: with a root of `/tmp/x` it is
  // "../tmp/x", where one ".." from `/tmp` reaches "/".
  for (std::string root : {leaf, "./" + leaf, leaf + "/", "../" + parent.substr(1) + "/" + leaf}) {
    SCOPED_TRACE(root);
    StripPrefix server("/", std::make_unique<FileServer>(root));
    EXPECT_EQ(Serve(server, Call{.target = "/a.txt"}).body, content());
    EXPECT_EQ(Serve(server, Call{.target = "/a.txt/b"}).status, 404);
  }
  // Destroyed before `cd`, as locals go in reverse order, so the process returns to the parent
  // first and to the original directory after that.
  WorkingDirectory inside(tree_.Root());
  StripPrefix empty("/", std::make_unique<FileServer>(""));
  EXPECT_EQ(Serve(empty, Call{.target = "/a.txt"}).body, content());
  EXPECT_EQ(Serve(empty, Call{.target = "/../a.txt"}).body, content());
}

// Constructing a server on a directory that doesn't exist is allowed; the absence shows up per
// request as 404, for "/" too.
TEST_F(FileServerTest, MissingRootIsNotFound) {
  StripPrefix server("/", std::make_unique<FileServer>(tree_.Path("nowhere")));
  for (const char* target : {"/", "/a.txt", "/docs/"}) {
    Answer a = Serve(server, Call{.target = target});
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "404 page not found\n") << target;
  }
}

// Builds the request by hand with a path that has no leading slash, the form `StripPrefix` hands
// on, and calls the server without that layer.
TEST_F(FileServerTest, WithoutPrefixStripThePathGetsItsSlashBack) {
  FileServer bare(tree_.Root());
  httpserver::Request r;
  r.method = "GET";
  r.path = "a.txt";
  testing_support::ResponseRecorder w;
  testing_support::RunSync(bare.ServeHTTP(w, r));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, content());
}

// Records the request that reaches it.
class Capture : public httpserver::Handler {
 public:
  // The pointer is borrowed: the request it names must outlive the handler, because the handler
  // writes to it when called.
  explicit Capture(httpserver::Request* seen) : seen_(seen) {}
  base::Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    *seen_ = r;
    // Makes this function a coroutine; nothing is awaited, so the copy above is its whole work.
    co_return;
  }

 private:
  httpserver::Request* seen_;
};

// The prefix must be present in both the decoded and the raw path, unless the raw path is empty.
// "//x" becomes "/x", so only one slash goes, and "/" becomes an empty path that is still passed
// on.
TEST(StripPrefixTest, StripsOneSlashFromACopy) {
  struct Case {
    std::string path;
    std::string rawPath;
    bool passes;
    std::string wantPath;
    std::string wantRaw;
  } cases[] = {
      {"/a b", "/a%20b", true, "a b", "a%20b"},
      {"//x", "", true, "/x", ""},
      {"/", "", true, "", ""},
      {"x", "", false, "", ""},
      {"/a", "a", false, "", ""},  // the raw form disagrees
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httpserver::Request seen;
    // A marker that no expected path equals. An empty string wouldn't do, as that is what the
    // inner handler sees for "/".
    seen.path = "(not called)";
    StripPrefix strip("/", std::make_unique<Capture>(&seen));
    httpserver::Request r;
    r.path = c.path;
    r.rawPath = c.rawPath;
    testing_support::ResponseRecorder w;
    testing_support::RunSync(strip.ServeHTTP(w, r));
    // The caller's request must be unchanged, whether or not the inner handler was reached.
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawPath, c.rawPath);
    if (c.passes) {
      EXPECT_EQ(seen.path, c.wantPath);
      EXPECT_EQ(seen.rawPath, c.wantRaw);
    } else {
      EXPECT_EQ(seen.path, "(not called)");
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
}

// However the resource directory is spelled, the same files answer the same way.
TEST_F(FileServerTest, EverySpellingOfTheRootServesTheSameTree) {
  const std::string& root = tree_.Root();
  const std::string spellings[] = {root + "/", root + "//./", root + "/docs/..", root + "/."};
  const Call calls[] = {{"GET", "/a.txt"}, {"GET", "/"}, {"GET", "/docs/"}, {"GET", "/missing"}};
  // Serves as the reference: the other spellings are compared with its answers, so no expected
  // listing has to be written out here. Neither server has a `StripPrefix`, which means the paths
  // arrive with their slash.
  FileServer plain(root);
  for (const std::string& spelling : spellings) {
    FileServer server(spelling);
    for (const Call& call : calls) {
      SCOPED_TRACE(spelling + " " + call.target);
      Answer want = Serve(plain, call);
      Answer got = Serve(server, call);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.body, want.body);
    }
  }
}

}  // namespace
}  // namespace fileserver
