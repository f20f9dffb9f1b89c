/*
 * Checks the multipart writer against a real file: the exact bytes it sends, the length computed
 * beforehand, and what happens when the client goes away. The fixture writes 12345 known bytes and
 * opens them, and the tests pass that descriptor with a list of ranges to WriteMultipart inside
 * RunSync. The recorder, or a writer that fails on purpose, then shows what was sent.
 * MultipartLength has to agree with WriteMultipart byte for byte, so a change to the framing must
 * be made in both.
 */
#include "fileserver/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fileserver/fixture.h"
#include "support/coro.h"
#include "support/recorder.h"

namespace fileserver {
namespace {

// The step of 7 shares no factor with 26, so the letters run A, H, O, V, C and repeat only after
// 26 bytes. A read from a slightly wrong offset therefore gives different content.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7) % 26);
  return s;
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = patternBytes(12345);
    tree_.File("data", content_);
    fd_ = ::open(tree_.Path("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  // Runs before tree_ is destroyed, so the file is closed before it is removed.
  void TearDown() override { ::close(fd_); }

  testutil::TempTree tree_;
  std::string content_;
  int fd_ = -1;
};

// Eight boundaries go into a set, which drops duplicates; a size of 8 at the end means no two were
// equal.
TEST(BoundaryTest, SixtyLowerCaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto boundary = MakeBoundary();
    ASSERT_TRUE(boundary.has_value());
    ASSERT_EQ(boundary->size(), kBoundaryLength);
    EXPECT_EQ(boundary->find_first_not_of("0123456789abcdef"), std::string::npos) << *boundary;
    seen.insert(*boundary);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(MultipartTest, ExactBytesOfTwoParts) {
  const std::string boundary(kBoundaryLength, 'f');
  // A range is a start and a length, so {3, 2} covers bytes 3 and 4 and is announced as "3-4".
  std::vector<ByteRange> ranges = {{0, 2}, {3, 2}};
  testing_support::ResponseRecorder w;
  std::error_code result;
  testing_support::RunSync([&]() -> base::Task<void> {
    result = co_await WriteMultipart(w, fd_, ranges, boundary, "text/plain", 12345);
  });
  ASSERT_FALSE(result) << result.message();
  const std::string want = "--" + boundary + "\r\n" +
                           "Content-Range: bytes 0-1/12345\r\n"
                           "Content-Type: text/plain\r\n"
                           "\r\n" +
                           content_.substr(0, 2) + "\r\n--" + boundary + "\r\n" +
                           "Content-Range: bytes 3-4/12345\r\n"
                           "Content-Type: text/plain\r\n"
                           "\r\n" +
                           content_.substr(3, 2) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(MultipartLength(ranges, "text/plain", 12345), static_cast<int64_t>(want.size()));
}

// The cases vary what changes the length: offsets of one to five digits, ranges that overlap,
// repeat or go backwards, ranges ending exactly at byte 12345, and an empty content type.
TEST_F(MultipartTest, LengthMatchesWhatIsWritten) {
  struct Case {
    std::vector<ByteRange> ranges;
    std::string type;
  } cases[] = {
      {{{0, 1}, {12344, 1}}, "application/octet-stream"},
      {{{9, 1}, {10, 100}, {0, 12345}}, "text/html; charset=utf-8"},
      {{{500, 9500}, {0, 10}, {0, 10}, {12000, 345}}, ""},
  };
  auto boundary = MakeBoundary();
  ASSERT_TRUE(boundary.has_value());
  for (const Case& c : cases) {
    testing_support::ResponseRecorder w;
    testing_support::RunSync([&]() -> base::Task<void> {
      co_await WriteMultipart(w, fd_, c.ranges, *boundary, c.type, 12345);
    });
    EXPECT_EQ(MultipartLength(c.ranges, c.type, 12345), static_cast<int64_t>(w.body.size()))
        << c.type;
  }
}

// Accepts a fixed number of writes, then reports the client gone.
class FailingWriter : public httpserver::ResponseWriter {
 public:
  explicit FailingWriter(int allowed) : allowed_(allowed) {}
  httpserver::HeaderMap& Header() override { return header_; }
  void WriteHeader(int) override {}
  void Abort() override { aborted = true; }
  base::Task<std::error_code> Write(std::string_view data) override {
    ++calls;
    // The call is counted before the check, so the refused one counts too: with 2 allowed, the
    // third call fails and leaves calls at 3.
    if (calls > allowed_) co_return std::make_error_code(std::errc::broken_pipe);
    written.append(data);
    co_return std::error_code{};
  }
  int calls = 0;
  bool aborted = false;
  std::string written;

 private:
  int allowed_;
  httpserver::HeaderMap header_;
};

TEST_F(MultipartTest, StopsAtTheFirstFailedWrite) {
  std::vector<ByteRange> ranges = {{0, 10}, {20, 10}, {40, 10}};
  FailingWriter w(2);  // the first part's framing and bytes
  std::error_code result;
  testing_support::RunSync([&]() -> base::Task<void> {
    result =
        co_await WriteMultipart(w, fd_, ranges, std::string(kBoundaryLength, 'a'), "x/y", 12345);
  });
  EXPECT_EQ(result, std::make_error_code(std::errc::broken_pipe));
  // A count above 3 would mean that writing went on after the error.
  EXPECT_EQ(w.calls, 3);
  EXPECT_TRUE(w.written.ends_with(content_.substr(0, 10)));
}

}  // namespace
}  // namespace fileserver
