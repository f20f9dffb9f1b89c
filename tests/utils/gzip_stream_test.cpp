#include "utils/gzip_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "utils/gunzip.h"

namespace utils {
namespace {

using testing_support::Await;
using testing_support::Gunzip;

const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
constexpr size_t kBuffer = GzipStream::kOutputBufferBytes;

std::error_code sinkError() { return std::make_error_code(std::errc::connection_reset); }

// Records every piece the stream hands over; fails its `failOnCall`-th Write if set.
class PieceSink : public httpserver::ResponseWriter {
 public:
  explicit PieceSink(int failOnCall = 0) : failOnCall_(failOnCall) {}

  httpserver::HeaderMap& Header() override { return header_; }
  void WriteHeader(int) override {}
  void Abort() override { aborted = true; }
  base::Task<std::error_code> Write(std::string_view data) override {
    ++calls;
    if (calls == failOnCall_) co_return sinkError();
    pieces.emplace_back(data);
    co_return std::error_code{};
  }

  std::string Joined() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }

  int calls = 0;
  bool aborted = false;
  std::vector<std::string> pieces;

 private:
  int failOnCall_;
  httpserver::HeaderMap header_;
};

std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string repetitiveText(size_t n) {
  std::string s;
  for (int line = 0; s.size() < n; ++line) s += "line " + std::to_string(line % 97) + " of text\n";
  s.resize(n);
  return s;
}

std::string gzipInPieces(const std::string& body, size_t chunk) {
  PieceSink sink;
  GzipStream stream(sink, kDefaultCompressionLevel);
  for (size_t at = 0; at < body.size(); at += chunk) {
    EXPECT_FALSE(Await(stream.Write(std::string_view(body).substr(at, chunk))));
  }
  EXPECT_FALSE(Await(stream.Close()));
  return sink.Joined();
}

TEST(GzipStreamTest, CheckInputGivesFixedHeaderAndStandardCrcTrailer) {
  std::string member = gzipInPieces("123456789", 4);
  ASSERT_GT(member.size(), 18u);
  EXPECT_EQ(member.substr(0, 10), kHeader);
  // CRC-32 check value of "123456789" is cbf43926 (RFC 1952 8), then ISIZE 9.
  EXPECT_EQ(member.substr(member.size() - 8), std::string("\x26\x39\xf4\xcb\x09\x00\x00\x00", 8));
  EXPECT_EQ(Gunzip(member), "123456789");
}

TEST(GzipStreamTest, NoBodyStillGivesCompleteEmptyMember) {
  // Header, the final empty fixed-Huffman block, and a trailer of eight zero bytes.
  const std::string kEmptyMember = kHeader + std::string("\x03\x00", 2) + std::string(8, '\0');
  for (bool writeEmpty : {false, true}) {
    SCOPED_TRACE(writeEmpty ? "one empty Write" : "Close only");
    PieceSink sink;
    GzipStream stream(sink, kDefaultCompressionLevel);
    if (writeEmpty) {
      EXPECT_FALSE(Await(stream.Write("")));
    }
    EXPECT_FALSE(Await(stream.Close()));
    EXPECT_EQ(sink.Joined(), kEmptyMember);
    EXPECT_EQ(Gunzip(sink.Joined()), "");
  }
}

TEST(GzipStreamTest, RoundTripsBodiesOfManySizes) {
  struct Case {
    const char* name;
    std::string body;
    size_t chunk;
  };
  const Case cases[] = {
      {"one byte", "x", 1},
      {"text in small writes", repetitiveText(10'000), 7},
      {"just under a buffer, random", randomBytes(kBuffer - 1), kBuffer - 1},
      {"several buffers, random, odd writes", randomBytes(3 * kBuffer + 7), 5000},
      {"1.5 MiB random in one write", randomBytes(1536 * 1024), 1536 * 1024},
      {"3 MiB text", repetitiveText(3 << 20), 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string member = gzipInPieces(c.body, c.chunk);
    EXPECT_EQ(member.substr(0, 10), kHeader);
    auto plain = Gunzip(member);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(*plain == c.body);
  }
}

TEST(GzipStreamTest, HeaderGoesOutAtFirstWriteAndShortBodyWaitsForClose) {
  PieceSink sink;
  GzipStream stream(sink, kDefaultCompressionLevel);
  EXPECT_TRUE(sink.pieces.empty());
  EXPECT_FALSE(Await(stream.Write("")));
  ASSERT_EQ(sink.pieces.size(), 1u);
  EXPECT_EQ(sink.pieces[0], kHeader);
  EXPECT_FALSE(Await(stream.Write(repetitiveText(4000))));
  EXPECT_EQ(sink.pieces.size(), 1u) << "compressed bytes left before the buffer filled";
  EXPECT_FALSE(Await(stream.Close()));
  EXPECT_EQ(sink.pieces.size(), 2u);
}

TEST(GzipStreamTest, LargeBodyLeavesOnlyInFullBuffers) {
  PieceSink sink;
  GzipStream stream(sink, kDefaultCompressionLevel);
  std::string body = randomBytes(1536 * 1024);
  for (size_t at = 0; at < body.size(); at += 10'000) {
    ASSERT_FALSE(Await(stream.Write(std::string_view(body).substr(at, 10'000))));
  }
  size_t beforeClose = sink.pieces.size();
  EXPECT_GE(beforeClose, 1 + body.size() / kBuffer - 2);
  for (size_t i = 1; i < beforeClose; ++i) EXPECT_EQ(sink.pieces[i].size(), kBuffer) << i;

  EXPECT_FALSE(Await(stream.Close()));
  EXPECT_GT(sink.pieces.size(), beforeClose);
  EXPECT_LE(sink.pieces.size(), beforeClose + 2);
  EXPECT_TRUE(Gunzip(sink.Joined()) == body);
}

TEST(GzipStreamTest, FirstSinkErrorIsKeptAndSinkNeverCalledAgain) {
  // Call 1 is the member header; later calls carry full buffers.
  for (int failOn : {1, 2, 5}) {
    SCOPED_TRACE(failOn);
    PieceSink sink(failOn);
    GzipStream stream(sink, kDefaultCompressionLevel);
    // Random, so every buffer of input gives about a buffer of output.
    std::string body = randomBytes(8 * kBuffer);
    std::error_code ec;
    for (size_t at = 0; at < body.size() && !ec; at += 8 * 1024) {
      ec = Await(stream.Write(std::string_view(body).substr(at, 8 * 1024)));
    }
    EXPECT_EQ(ec, sinkError());
    EXPECT_EQ(sink.calls, failOn);

    EXPECT_EQ(Await(stream.Write(body)), sinkError());
    EXPECT_EQ(Await(stream.Write("")), sinkError());
    EXPECT_EQ(Await(stream.Close()), sinkError());
    EXPECT_EQ(Await(stream.Close()), sinkError());
    EXPECT_EQ(sink.calls, failOn);
  }
}

TEST(GzipStreamTest, FailureWhileClosingIsReturnedByClose) {
  PieceSink sink(2);
  GzipStream stream(sink, kDefaultCompressionLevel);
  EXPECT_FALSE(Await(stream.Write("short body")));
  EXPECT_EQ(Await(stream.Close()), sinkError());
  EXPECT_EQ(Await(stream.Close()), sinkError());
  EXPECT_EQ(sink.calls, 2);
}

TEST(GzipStreamTest, BodyRefusedAfter304IsRememberedThroughClose) {
  testing_support::ResponseRecorder rec;
  rec.WriteHeader(304);
  GzipStream stream(rec, kDefaultCompressionLevel);
  std::error_code refused = Await(stream.Write("not sent"));
  EXPECT_TRUE(refused);
  EXPECT_EQ(Await(stream.Write("more")), refused);
  EXPECT_EQ(Await(stream.Close()), refused);
  EXPECT_EQ(rec.writes, 1);
  EXPECT_EQ(rec.body, "");
}

// A compressor that cannot go on leaves a member that can never be ended properly: the
// answer is given up rather than closed as if whole.
TEST(GzipStreamTest, CompressorFailureGivesTheAnswerUp) {
  constexpr int kNoSuchLevel = 42;
  PieceSink sink;
  GzipStream stream(sink, kNoSuchLevel);
  EXPECT_TRUE(Await(stream.Write("body")));
  EXPECT_TRUE(Await(stream.Close()));
  EXPECT_TRUE(sink.aborted);
  EXPECT_EQ(sink.calls, 0);
}

TEST(GzipStreamTest, WriteAfterCloseFailsWithoutTouchingSink) {
  PieceSink sink;
  GzipStream stream(sink, kDefaultCompressionLevel);
  EXPECT_FALSE(Await(stream.Write("body")));
  EXPECT_FALSE(Await(stream.Close()));
  int calls = sink.calls;
  EXPECT_TRUE(Await(stream.Write("late")));
  EXPECT_FALSE(Await(stream.Close()));
  EXPECT_EQ(sink.calls, calls);
  EXPECT_EQ(Gunzip(sink.Joined()), "body");
}

}  // namespace
}  // namespace utils
