/*
 * Drives the chunked-body decoder with well-formed and malformed bodies, cut up in different ways,
 * because network reads can end at any byte. Feed returns kMore, kDone or kBad, sets consumed for
 * that one call, and keeps payload as a running total over calls on the same decoder. The valid
 * bodies come from one shared table, the malformed ones from a table inside their test. A decoder
 * holds the state of one body, so each body and each way of cutting it starts with a new one. The
 * last tests cover byte accounting and the limits on long lines.
 */
#include "httpserver/chunked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace httpserver {
namespace {

using Status = ChunkedDecoder::Status;
using namespace std::string_literals;

struct GoodBody {
  const char* name;
  std::string body;
  // Chunk data alone, without size lines, extensions, line ends or trailers: "a" and "B" announce
  // 10 and 11 bytes, so HexBothCases wants 21.
  uint64_t payload;
};

// Built once on first use and handed out by reference, so a row added here is picked up by the
// tests that feed the body whole, by bytes, split in two and halved. In DataHoldingLineEnds the
// four data bytes are themselves line ends, so data has to be measured by the announced size and
// not scanned for a line end.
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
      {"QuotedExtensionValueWithEscapes", "5;a=\"x y\\\"z\\\\\";b=t\r\nhello\r\n0\r\n\r\n", 5},
      {"BlanksAroundExtensionParts", "5 \t; a = b ;c\t=\t\"\"\r\nhello\r\n0\r\n\r\n", 5},
      {"ExtensionWithHighBytesInQuotes", "1;a=\"caf\xc3\xa9\"\r\nx\r\n0\r\n\r\n", 1},
      {"TrailerWithEmptyValueAndTab", "1\r\nx\r\n0\r\nX-A:\r\nX-B: a\tb \r\n\r\n", 1},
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

// The finest cut there is: every piece of decoder state has to survive between calls. kDone must
// come exactly at the last byte, neither earlier nor one byte late, and payload is declared
// outside the loop because it carries over from call to call.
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

// A cut of 0 skips the first call and feeds everything at once. A cut at the body's end must give
// kDone from the first call, without waiting to see a byte of what follows. Cuts in between must
// give kMore with the whole piece taken, and the second call then stops before "NEXT".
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
      // consumed now holds the second call's count alone, so the first call's share is added back.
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
  // Three bytes of size line, "a\r\n", and four of data; the chunk announces ten.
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
  // The size is hexadecimal: 100000 is 1,048,576 bytes, of which 4096 follow.
  std::string data = "100000\r\n" + std::string(4096, 'x');
  EXPECT_EQ(d.Feed(data, consumed, payload), Status::kMore);
  EXPECT_EQ(consumed, data.size());
  EXPECT_EQ(payload, 4096u);
}

struct BadBody {
  const char* name;
  std::string body;
};

// Feeds each body whole, in two pieces at every inner cut, and byte by byte, since an error must
// be found wherever the input happens to be divided.
TEST(ChunkedDecoderTest, MalformedBodies) {
  // The size 10000000000000000 is 2^64 in hex, the first value that does not fit in 64 bits. Rows
  // with a NUL byte carry the s suffix, because a string built from a plain literal would end at
  // the NUL. In TrailerControlByteInValue the literal is split after \x01, or the "b" would be
  // read as part of the hex escape.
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
      {"BareLineFeedAfterSize", "5\nhello\r\n0\r\n\r\n"},
      {"BareLineFeedAfterExtension", "5;a=b\nhello\r\n0\r\n\r\n"},
      {"BareLineFeedAfterData", "5\r\nhello\n0\r\n\r\n"},
      {"BareLineFeedAfterLastChunk", "0\n\r\n"},
      {"BareLineFeedAfterTrailer", "0\r\nX-T: 1\n\r\n"},
      {"BareLineFeedEndsBody", "0\r\n\n"},
      {"AllLineFeedsBare", "5\nhello\n0\nX-T: 1\n\n"},
      {"BlankWithoutExtension", "5 \r\nhello\r\n0\r\n\r\n"},
      {"BlankAfterExtensionName", "5;a \r\nhello\r\n0\r\n\r\n"},
      {"EmptyExtensionName", "5;=v\r\nhello\r\n0\r\n\r\n"},
      {"EmptyExtensionValue", "5;a=\r\nhello\r\n0\r\n\r\n"},
      {"SeparatorInExtensionName", "5;a@b\r\nhello\r\n0\r\n\r\n"},
      {"SeparatorInExtensionValue", "5;a=b/c\r\nhello\r\n0\r\n\r\n"},
      {"ControlByteInExtensionValue", "5;a=\x01\r\nhello\r\n0\r\n\r\n"},
      {"ControlByteInQuotedValue", "5;a=\"x\x01\"\r\nhello\r\n0\r\n\r\n"},
      {"NulInQuotedValue", "5;a=\"x\0\"\r\nhello\r\n0\r\n\r\n"s},
      {"UnterminatedQuote", "5;a=\"x\r\nhello\r\n0\r\n\r\n"},
      {"ControlByteAfterBackslash", "5;a=\"\\\x7f\"\r\nhello\r\n0\r\n\r\n"},
      {"TwoWordsInExtension", "5;a b\r\nhello\r\n0\r\n\r\n"},
      {"TrailerWithoutColon", "0\r\nNoColon\r\n\r\n"},
      {"TrailerBlankBeforeColon", "0\r\nX-T : 1\r\n\r\n"},
      {"TrailerFolded", "0\r\nX-T: 1\r\n 2\r\n\r\n"},
      {"TrailerEmptyName", "0\r\n: v\r\n\r\n"},
      {"TrailerNameNotAToken", "0\r\nX(a): 1\r\n\r\n"},
      {"TrailerControlByteInValue", "0\r\nX-T: a\x01" "b\r\n\r\n"},
      {"TrailerDelInValue", "0\r\nX-T: a\x7f\r\n\r\n"},
      {"TrailerNulInValue", "0\r\nX-T: a\0\r\n\r\n"s},
  };
  for (const BadBody& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ChunkedDecoder d;
      size_t consumed = 0;
      uint64_t payload = 0;
      EXPECT_EQ(d.Feed(c.body, consumed, payload), Status::kBad);
    }
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      ChunkedDecoder d;
      size_t consumed = 0;
      uint64_t payload = 0;
      Status first = d.Feed(std::string_view(c.body).substr(0, cut), consumed, payload);
      // The first piece may already hold the error, and then the second is not fed. If it ended in
      // kDone instead, that status is kept and fails the check below.
      if (first == Status::kMore) {
        ASSERT_EQ(consumed, cut);
        first = d.Feed(std::string_view(c.body).substr(cut), consumed, payload);
      }
      EXPECT_EQ(first, Status::kBad) << "split at " << cut;
    }
    // Fed in single bytes the same body must end in kBad too, never in kDone.
    ChunkedDecoder d;
    uint64_t payload = 0;
    // Starts as kMore to enter the loop. The loop stops at the first other status, so an early
    // kDone, or a body that runs out while still at kMore, fails the check after it.
    Status last = Status::kMore;
    for (size_t i = 0; i < c.body.size() && last == Status::kMore; ++i) {
      size_t consumed = 0;
      last = d.Feed(std::string_view(c.body).substr(i, 1), consumed, payload);
    }
    EXPECT_EQ(last, Status::kBad);
  }
}

TEST(ChunkedDecoderTest, BodyBytesCountsEveryByteTaken) {
  for (const GoodBody& c : goodBodies()) {
    SCOPED_TRACE(c.name);
    ChunkedDecoder d;
    size_t consumed = 0;
    uint64_t payload = 0;
    // Half of even the shortest body, 2 of the 5 bytes of "0\r\n\r\n", is incomplete, so the first
    // call must answer kMore.
    const size_t cut = c.body.size() / 2;
    ASSERT_EQ(d.Feed(std::string_view(c.body).substr(0, cut), consumed, payload), Status::kMore);
    EXPECT_EQ(d.BodyBytes(), cut);
    // The appended "GET" belongs to what follows the body and must not be counted.
    ASSERT_EQ(d.Feed(c.body.substr(cut) + "GET", consumed, payload), Status::kDone);
    EXPECT_EQ(d.BodyBytes(), c.body.size());
  }
}

// What an unread body costs shows in BodyBytes whichever part of the body it sits in.
TEST(ChunkedDecoderTest, BodyBytesSeesOversizedChunksAndTrailers) {
  constexpr uint64_t kLimit = 256 * 1024;
  {
    ChunkedDecoder d;
    size_t consumed = 0;
    uint64_t payload = 0;
    // 0x40001 is 262,145, which is kLimit + 1, so the chunk's data arrives in full. The decoder
    // still answers kMore because the line end after the data is missing.
    std::string data = "40001\r\n" + std::string(kLimit + 1, 'x');
    ASSERT_EQ(d.Feed(data, consumed, payload), Status::kMore);
    EXPECT_GT(d.BodyBytes(), kLimit);
  }
  {
    ChunkedDecoder d;
    size_t consumed = 0;
    uint64_t payload = 0;
    // Many short trailer lines together exceed the limit while payload stays 0, so a caller that
    // watched payload alone would not notice them. The decoder itself accepts this total.
    std::string data = "0\r\n";
    while (data.size() <= kLimit) data += "X-Trailer: some trailer value\r\n";
    ASSERT_EQ(d.Feed(data, consumed, payload), Status::kMore);
    EXPECT_EQ(payload, 0u);
    EXPECT_EQ(d.BodyBytes(), data.size());
  }
}

TEST(ChunkedDecoderTest, EndlessExtensionIsRefused) {
  ChunkedDecoder d;
  size_t consumed = 0;
  uint64_t payload = 0;
  // Every 'e' is a valid character for an extension name and no line end ever comes, so the length
  // alone can be the reason for kBad.
  std::string data = "5;" + std::string(1 << 20, 'e');
  EXPECT_EQ(d.Feed(data, consumed, payload), Status::kBad);
}

TEST(ChunkedDecoderTest, EndlessTrailerIsRefused) {
  ChunkedDecoder d;
  size_t consumed = 0;
  uint64_t payload = 0;
  // One trailer line of more than 1 MiB is refused even though its characters are valid. The
  // trailers in the test before the last also add up to a large total, but each of those lines is
  // short.
  std::string data = "0\r\nX-T: " + std::string(1 << 20, 't');
  EXPECT_EQ(d.Feed(data, consumed, payload), Status::kBad);
}

}  // namespace
}  // namespace httpserver
