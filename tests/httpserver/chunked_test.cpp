#include "httpserver/chunked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace httpserver {
namespace {

using Status = ChunkedDecoder::Status;

struct GoodBody {
  const char* name;
  std::string body;
  uint64_t payload;
};

const std::vector<GoodBody>& goodBodies() {
  static const std::vector<GoodBody> cases = {
      {"OneChunk", "5\r\nhello\r\n0\r\n\r\n", 5},
      {"SeveralChunks", "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n0\r\n\r\n", 8},
      {"EmptyBody", "0\r\n\r\n", 0},
      {"HexBothCases", "a\r\n0123456789\r\nB\r\n0123456789A\r\n0\r\n\r\n", 21},
      {"LeadingZerosInSize", "0005\r\nhello\r\n000\r\n\r\n", 5},
      {"DataHoldingLineEnds", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 4},
      {"Extensions", "5;name=value\r\nhello\r\n0;last;q=\"x\"\r\n\r\n", 5},
      {"BlankBeforeExtension", "5 ;ext\r\nhello\r\n0\r\n\r\n", 5},
      {"Trailers", "5\r\nhello\r\n0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n", 5},
      {"LineFeedOnly", "5\nhello\n0\nX-T: 1\n\n", 5},
      {"SizeOfSixteenHexDigitsWithZeros", "000000000000000a\r\n0123456789\r\n0\r\n\r\n", 10},
  };
  return cases;
}

TEST(ChunkedDecoderTest, ValidBodyFedWhole) {
  const std::string nextRequest = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const GoodBody& c : goodBodies()) {
    SCOPED_TRACE(c.name);
    const std::string data = c.body + nextRequest;
    ChunkedDecoder d;
    size_t consumed = 0;
    uint64_t payload = 0;
    EXPECT_EQ(d.Feed(data, consumed, payload), Status::kDone);
    EXPECT_EQ(consumed, c.body.size());  // the next request's bytes are left alone
    EXPECT_EQ(payload, c.payload);
  }
}

TEST(ChunkedDecoderTest, ValidBodyFedByteByByte) {
  for (const GoodBody& c : goodBodies()) {
    SCOPED_TRACE(c.name);
    ChunkedDecoder d;
    uint64_t payload = 0;
    for (size_t i = 0; i < c.body.size(); ++i) {
      size_t consumed = 0;
      Status s = d.Feed(std::string_view(c.body).substr(i, 1), consumed, payload);
      ASSERT_EQ(s, i + 1 == c.body.size() ? Status::kDone : Status::kMore) << "at byte " << i;
      ASSERT_EQ(consumed, 1u) << "at byte " << i;
    }
    EXPECT_EQ(payload, c.payload);
  }
}

TEST(ChunkedDecoderTest, ValidBodySplitAtEveryPoint) {
  for (const GoodBody& c : goodBodies()) {
    SCOPED_TRACE(c.name);
    const std::string data = c.body + "NEXT";
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      SCOPED_TRACE(cut);
      ChunkedDecoder d;
      uint64_t payload = 0;
      size_t consumed = 0;
      size_t used = 0;
      if (cut > 0) {
        Status first = d.Feed(std::string_view(data).substr(0, cut), consumed, payload);
        if (cut == c.body.size()) {
          ASSERT_EQ(first, Status::kDone);
          EXPECT_EQ(consumed, cut);
          EXPECT_EQ(payload, c.payload);
          continue;
        }
        ASSERT_EQ(first, Status::kMore);
        ASSERT_EQ(consumed, cut);
        used = consumed;
      }
      ASSERT_EQ(d.Feed(std::string_view(data).substr(used), consumed, payload), Status::kDone);
      EXPECT_EQ(used + consumed, c.body.size());
      EXPECT_EQ(payload, c.payload);
    }
  }
}

TEST(ChunkedDecoderTest, PayloadCountsPartialData) {
  ChunkedDecoder d;
  size_t consumed = 0;
  uint64_t payload = 0;
  EXPECT_EQ(d.Feed("a\r\n0123", consumed, payload), Status::kMore);
  EXPECT_EQ(consumed, 7u);
  EXPECT_EQ(payload, 4u);
  EXPECT_EQ(d.Feed("456789\r\n0\r\n\r\n", consumed, payload), Status::kDone);
  EXPECT_EQ(payload, 10u);
}

TEST(ChunkedDecoderTest, LargeChunkSize) {
  // 1 MiB announced, only a part arrives: the decoder keeps asking for more.
  ChunkedDecoder d;
  size_t consumed = 0;
  uint64_t payload = 0;
  std::string data = "100000\r\n" + std::string(4096, 'x');
  EXPECT_EQ(d.Feed(data, consumed, payload), Status::kMore);
  EXPECT_EQ(consumed, data.size());
  EXPECT_EQ(payload, 4096u);
}

struct BadBody {
  const char* name;
  std::string body;
};

TEST(ChunkedDecoderTest, MalformedBodies) {
  const std::vector<BadBody> cases = {
      {"NonHexSize", "g\r\nxxxxxxxxxxxxxxxx\r\n0\r\n\r\n"},
      {"NonHexAfterDigits", "5x\r\nhello\r\n0\r\n\r\n"},
      {"NegativeSize", "-1\r\nx\r\n0\r\n\r\n"},
      {"EmptySizeLine", "\r\nhello\r\n0\r\n\r\n"},
      {"ExtensionWithoutSize", ";ext\r\n0\r\n\r\n"},
      {"MissingLineEndAfterData", "5\r\nhelloX0\r\n\r\n"},
      {"CarriageReturnThenJunkAfterData", "5\r\nhello\rX\n0\r\n\r\n"},
      {"DataLongerThanSize", "3\r\nhello\r\n0\r\n\r\n"},
      {"SizeOverflowSeventeenDigits", "10000000000000000\r\nx\r\n0\r\n\r\n"},
      {"SizeOverflowTwentyDigits", "ffffffffffffffffffff\r\nx\r\n0\r\n\r\n"},
      {"CarriageReturnWithoutLineFeedAfterSize", "5\rhello\r\n0\r\n\r\n"},
      {"TrailerCarriageReturnWithoutLineFeed", "0\r\nX: 1\rY\r\n\r\n"},
      {"BareCarriageReturnInExtension", "5;a\rb\r\nhello\r\n0\r\n\r\n"},
  };
  for (const BadBody& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ChunkedDecoder d;
      size_t consumed = 0;
      uint64_t payload = 0;
      EXPECT_EQ(d.Feed(c.body, consumed, payload), Status::kBad);
    }
    // Fed in single bytes the same body must end in kBad too, never in kDone.
    ChunkedDecoder d;
    uint64_t payload = 0;
    Status last = Status::kMore;
    for (size_t i = 0; i < c.body.size() && last == Status::kMore; ++i) {
      size_t consumed = 0;
      last = d.Feed(std::string_view(c.body).substr(i, 1), consumed, payload);
    }
    EXPECT_EQ(last, Status::kBad);
  }
}

TEST(ChunkedDecoderTest, EndlessExtensionIsRefused) {
  ChunkedDecoder d;
  size_t consumed = 0;
  uint64_t payload = 0;
  std::string data = "5;" + std::string(1 << 20, 'e');
  EXPECT_EQ(d.Feed(data, consumed, payload), Status::kBad);
}

TEST(ChunkedDecoderTest, EndlessTrailerIsRefused) {
  ChunkedDecoder d;
  size_t consumed = 0;
  uint64_t payload = 0;
  std::string data = "0\r\nX-T: " + std::string(1 << 20, 't');
  EXPECT_EQ(d.Feed(data, consumed, payload), Status::kBad);
}

}  // namespace
}  // namespace httpserver
