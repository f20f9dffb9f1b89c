/*
 * Checks that the bytes of a request head become the right Request or the right error, however the
 * bytes are cut. Two tables, of good and bad heads, are parsed whole; the same tables are then fed
 * as growing prefixes with one HeadScan carried along, and both ways must agree. Further tests fix
 * the size limit to the byte, the moment a broken head is refused before its end, the Expect rules
 * and the bytes of the error answers. A Request holds views into its input, so each input must
 * outlive the reading of its Request.
 */
#include "httpserver/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/request_fields.h"

namespace httpserver {
namespace {

using Status = HeadResult::Status;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------
// Heads that reach the dispatcher.

struct GoodHead {
  const char* name;
  std::string head;  // the request head, blank line included
  // Must be left alone by the parser: headBytes has to equal the size of `head`, whatever follows
  // it.
  std::string tail;  // bytes after the head (body or the next request)
  std::string method;
  std::string path;
  std::string rawQuery;
  // Tells "/a?" from "/a", as rawQuery is empty for both. It stays false when something follows
  // the question mark.
  bool forceQuery;
  std::string host;
  std::string scheme;
  // Filled only from the target, so it is empty for a plain "/a" even when a Host field is
  // present.
  std::string urlHost;
  int major;
  int minor;
  // 0 when the head announces no body, and -1 for a chunked one, whose length is not known in
  // advance.
  int64_t contentLength;
  // This flag and the next one report only the tokens of the Connection fields, not the default of
  // the version: an HTTP/1.0 request without such a field has both false.
  bool closeRequested;
  bool keepAliveRequested;
};

// Shared by the whole-input test and the split test, so a row added here is also tried at every
// piece size. The static vector is built on the first call and lives on, which keeps the returned
// reference valid.
const std::vector<GoodHead>& goodHeads() {
  static const std::vector<GoodHead> cases = {
      {"OriginFormWithQuery", "GET /a/b?x=1&y=%41 HTTP/1.1\r\nHost: example.com\r\n\r\n", "",
       "GET", "/a/b", "x=1&y=%41", false, "example.com", "", "", 1, 1, 0, false, false},
      {"BareQuestionMarkForcesQuery", "GET /a? HTTP/1.1\r\nHost: h\r\n\r\n", "", "GET", "/a",
       "", true, "h", "", "", 1, 1, 0, false, false},
      {"QuestionMarkOnlyFirstSplits", "GET /a?b?c HTTP/1.1\r\nHost: h\r\n\r\n", "", "GET", "/a",
       "b?c", false, "h", "", "", 1, 1, 0, false, false},
      {"AbsoluteFormSetsSchemeAndHost",
       "GET http://example.com:8080/p%20q?z HTTP/1.1\r\nHost: other.org\r\n\r\n", "", "GET",
       "/p q", "z", false, "example.com:8080", "http", "example.com:8080", 1, 1, 0, false,
       false},
      {"ConnectAuthorityFormHasEmptyPath", "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n", "",
       "CONNECT", "", "", false, "10.0.0.1:443", "", "10.0.0.1:443", 1, 1, 0, false, false},
      {"ConnectWithOriginPath", "CONNECT //gettime HTTP/1.1\r\nHost: h\r\n\r\n", "", "CONNECT",
       "//gettime", "", false, "h", "", "", 1, 1, 0, false, false},
      {"AsteriskForm", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "", "OPTIONS", "*", "", false,
       "h", "", "", 1, 1, 0, false, false},
      {"LineFeedOnlyLineEnds", "GET /x HTTP/1.1\nHost: h\nX-A: b\n\n", "", "GET", "/x", "",
       false, "h", "", "", 1, 1, 0, false, false},
      {"LeadingEmptyLinesSkipped", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "", "GET", "/",
       "", false, "h", "", "", 1, 1, 0, false, false},
      {"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", "", "GET", "/", "", false, "", "", "", 1,
       0, 0, false, false},
      {"PercentDecodedPath", "GET /get%74ime/a%20b%2F HTTP/1.1\r\nHost: h\r\n\r\n", "", "GET",
       "/gettime/a b/", "", false, "h", "", "", 1, 1, 0, false, false},
      {"EmbeddedNulInPathKept", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", "", "GET",
       "/a\0b"s, "", false, "h", "", "", 1, 1, 0, false, false},
      {"HostWithPortKept", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "", "GET", "/", "",
       false, "[::1]:8080", "", "", 1, 1, 0, false, false},
      {"ContentLengthBodyLeftInBuffer",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "hello", "POST", "/p", "",
       false, "h", "", "", 1, 1, 5, false, false},
      {"IdenticalDuplicateContentLengths",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n",
       "1234567", "POST", "/p", "", false, "h", "", "", 1, 1, 7, false, false},
      {"ChunkedAnyCaseWithBlanks",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  ChUnKeD \t\r\n\r\n", "0\r\n\r\n",
       "POST", "/p", "", false, "h", "", "", 1, 1, -1, false, false},
      {"ConnectionCloseInTokenList",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE\r\n\r\n", "", "GET", "/", "",
       false, "h", "", "", 1, 1, 0, true, false},
      {"ConnectionKeepAliveAnyCase", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "",
       "GET", "/", "", false, "", "", "", 1, 0, 0, false, true},
      {"ConnectionTokensInSecondField",
       "GET / HTTP/1.0\r\nConnection: foo\r\nConnection: bar ,keep-alive\r\n\r\n", "", "GET",
       "/", "", false, "", "", "", 1, 0, 0, false, true},
      {"Http2PrefaceIsARequest", "PRI * HTTP/2.0\r\n\r\n", "SM\r\n\r\n", "PRI", "*", "", false,
       "", "", "", 2, 0, 0, false, false},
      {"AnyTokenMethod", "M-SEARCH /x HTTP/1.1\r\nHost: h\r\n\r\n", "", "M-SEARCH", "/x", "",
       false, "h", "", "", 1, 1, 0, false, false},
      {"Http11MinorNine", "GET / HTTP/1.9\r\nHost: h\r\n\r\n", "", "GET", "/", "", false, "h",
       "", "", 1, 9, 0, false, false},
      {"PipelinedSecondRequestLeftInBuffer", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /b HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a", "", false, "h", "", "", 1, 1, 0, false,
       false},
  };
  return cases;
}

TEST(ParseRequestHeadTest, GoodHeads) {
  for (const GoodHead& c : goodHeads()) {
    SCOPED_TRACE(c.name);
    // The views in `r` point into this string, so it has to be declared before `r` and stay
    // unchanged while the row is checked.
    const std::string data = c.head + c.tail;
    Request r;
    HeadResult res = ParseRequestHead(data, r);
    // Ends the whole test at the first head that is not complete, since the fields compared below
    // would mean nothing.
    ASSERT_EQ(res.status, Status::kComplete);
    EXPECT_EQ(res.error, HeadError::kNone);
    EXPECT_FALSE(res.expectationFailed);
    // Empty lines before the request line count as part of the head: LeadingEmptyLinesSkipped has
    // 5 such bytes and 27 bytes of request, so 32 in all. In PipelinedSecondRequestLeftInBuffer
    // the count stops at 28, where the second request starts.
    EXPECT_EQ(res.headBytes, c.head.size());
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
    EXPECT_EQ(r.forceQuery, c.forceQuery);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.urlHost, c.urlHost);
    EXPECT_EQ(r.protoMajor, c.major);
    EXPECT_EQ(r.protoMinor, c.minor);
    EXPECT_EQ(r.contentLength, c.contentLength);
    EXPECT_EQ(r.closeRequested, c.closeRequested);
    EXPECT_EQ(r.keepAliveRequested, c.keepAliveRequested);
  }
}

TEST(ParseRequestHeadTest, PipelinedRequestParsesFromHeadBytes) {
  const std::string data =
      "GET /first HTTP/1.1\r\nHost: a\r\n\r\nGET /second?x HTTP/1.1\r\nHost: b\r\n\r\n";
  Request first;
  HeadResult one = ParseRequestHead(data, first);
  ASSERT_EQ(one.status, Status::kComplete);
  Request second;
  // The offset is applied to a string_view on purpose. substr on the std::string would make a
  // temporary copy, and the views in `second` would dangle once this statement ends.
  HeadResult two = ParseRequestHead(std::string_view(data).substr(one.headBytes), second);
  ASSERT_EQ(two.status, Status::kComplete);
  EXPECT_EQ(one.headBytes + two.headBytes, data.size());
  EXPECT_EQ(first.path, "/first");
  EXPECT_EQ(second.path, "/second");
  EXPECT_EQ(second.rawQuery, "x");
  EXPECT_EQ(second.host, "b");
}

TEST(ParseRequestHeadTest, HeaderValuesTrimmedAndFirstValueWins) {
  const std::string data =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: \t  inner  value \t\r\nAccept: one\r\n"
      "accept: two\r\nX-Tab: a\tb\r\nX-Empty:\r\n\r\n";
  Request r;
  ASSERT_EQ(ParseRequestHead(data, r).status, Status::kComplete);
  // Blanks and tabs are trimmed at both ends only; the two spaces inside the value stay.
  EXPECT_EQ(r.Header("x-pad"), "inner  value");
  EXPECT_EQ(r.Header("ACCEPT"), "one");
  EXPECT_EQ(r.Header("X-Tab"), "a\tb");
  // An empty value does not prove that the field was sent, so its presence is asked separately.
  EXPECT_TRUE(testing_support::HasField(r, "x-empty"));
  EXPECT_EQ(r.Header("X-Empty"), "");
  EXPECT_FALSE(testing_support::HasField(r, "X-Missing"));
  std::vector<std::string_view> accepts;
  // Looking up "ACCEPT" gives only the first value, but the field list keeps both, in the order
  // they arrived and with the names spelled as sent.
  for (const auto& f : r.fields) {
    if (f.name == "Accept" || f.name == "accept") accepts.push_back(f.value);
  }
  EXPECT_EQ(accepts, (std::vector<std::string_view>{"one", "two"}));
}

// Every view the parser hands out must lie inside the buffer it was given.
TEST(ParseRequestHeadTest, ViewsPointIntoInput) {
  const std::string data =
      "POST http://h.example/p?q=1 HTTP/1.1\r\nHost: h\r\nX-A: v\r\nContent-Length: 0\r\n\r\n";
  Request r;
  ASSERT_EQ(ParseRequestHead(data, r).status, Status::kComplete);
  auto inside = [&](std::string_view v) {
    // An empty view passes wherever it points, because there is nothing in it to read. A view may
    // end exactly at the end of the buffer, hence the <= in the second comparison.
    return v.empty() || (v.data() >= data.data() && v.data() + v.size() <= data.data() + data.size());
  };
  // The path is not among the views checked, as it holds the percent-decoded form: "/p%20q"
  // becomes "/p q", which appears nowhere in the input.
  EXPECT_TRUE(inside(r.method));
  EXPECT_TRUE(inside(r.target));
  EXPECT_TRUE(inside(r.scheme));
  EXPECT_TRUE(inside(r.urlHost));
  EXPECT_TRUE(inside(r.rawPath));
  EXPECT_TRUE(inside(r.rawQuery));
  EXPECT_TRUE(inside(r.host));
  // Without the count, an empty field list would pass the loop below unnoticed.
  ASSERT_EQ(r.fields.size(), 3u);
  for (const auto& f : r.fields) {
    EXPECT_TRUE(inside(f.name));
    EXPECT_TRUE(inside(f.value));
  }
}

// ---------------------------------------------------------------------------------------
// Heads that get a raw answer.

struct BadHead {
  const char* name;
  std::string data;
  // The exact reason matters, not just the refusal, since RawErrorAnswer picks the status line and
  // the body by it.
  HeadError error;
};

// Shared with the split test, like the good heads. Some rows sit right next to an accepted form:
// two equal Host fields are refused while two equal Content-Length fields are taken, and a chunked
// body is fine on HTTP/1.1 but a bad request on HTTP/1.0.
const std::vector<BadHead>& badHeads() {
  // Two spellings in this table must be kept. A literal such as "\x01" "b" is split because a hex
  // escape takes in every hex digit after it, so "\x01b" would be a single character. Rows with an
  // embedded NUL need the s suffix, or the string would be cut at the NUL.
  static const std::vector<BadHead> cases = {
      {"TransferEncodingGzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       HeadError::kUnsupportedEncoding},
      {"TwoTransferEncodingFields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       HeadError::kUnsupportedEncoding},
      {"ChunkedThenGzip",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HeadError::kUnsupportedEncoding},
      {"GzipThenChunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadError::kUnsupportedEncoding},
      {"EmptyTransferEncoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n",
       HeadError::kUnsupportedEncoding},
      {"MissingHostOnHttp11", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", HeadError::kMissingHost},
      {"MissingHostOnHttp19", "GET / HTTP/1.9\r\n\r\n", HeadError::kMissingHost},
      {"HostWithSpace", "GET / HTTP/1.1\r\nHost: exa mple.com\r\n\r\n",
       HeadError::kMalformedHost},
      {"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::kMalformedHost},
      {"HostWithQuote", "GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", HeadError::kMalformedHost},
      {"HostWithHighByte", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n",
       HeadError::kMalformedHost},
      {"Http10HostMalformed", "GET / HTTP/1.0\r\nHost: a<b\r\n\r\n", HeadError::kMalformedHost},
      {"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost: h\r\nX-Foo : bar\r\n\r\n",
       HeadError::kInvalidHeaderName},
      {"SpaceInsideName", "GET / HTTP/1.1\r\nHost: h\r\nX Foo: bar\r\n\r\n",
       HeadError::kInvalidHeaderName},
      {"EmptyName", "GET / HTTP/1.1\r\nHost: h\r\n: bar\r\n\r\n", HeadError::kInvalidHeaderName},
      {"SeparatorInName", "GET / HTTP/1.1\r\nHost: h\r\nX(a): bar\r\n\r\n",
       HeadError::kInvalidHeaderName},
      {"ControlByteInValue", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01" "b\r\n\r\n",
       HeadError::kInvalidHeaderValue},
      {"NulInValue", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n"s,
       HeadError::kInvalidHeaderValue},
      {"DelInValue", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x7f" "b\r\n\r\n",
       HeadError::kInvalidHeaderValue},
      {"BareCarriageReturnInValue", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n",
       HeadError::kInvalidHeaderValue},
      {"CarriageReturnBeforeLineEnd", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a \r\r\n\r\n",
       HeadError::kInvalidHeaderValue},
      {"Http30", "GET / HTTP/3.0\r\nHost: h\r\n\r\n", HeadError::kUnsupportedVersion},
      {"Http09", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", HeadError::kUnsupportedVersion},
      {"Http20NotPreface", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", HeadError::kUnsupportedVersion},
      {"GarbageRequestLine", "HELLO\r\n\r\n", HeadError::kBadRequest},
      {"TwoPartRequestLine", "GET /\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"LowerCaseVersion", "GET / http/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"VersionTwoDigitMinor", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"VersionWithoutMinor", "GET / HTTP/1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"ExtraWordAfterVersion", "GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"DoubleSpaceEmptyTarget", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"MethodNotAToken", "G{T / HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"EmbeddedNulInTarget", "GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"s,
       HeadError::kBadRequest},
      {"TabInTarget", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"RelativeTarget", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"BadPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"TruncatedPercentEscape", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::kBadRequest},
      {"FoldedHeaderLine", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n",
       HeadError::kBadRequest},
      {"HeaderLineWithoutColon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
       HeadError::kBadRequest},
      {"TwoHostFields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HeadError::kBadRequest},
      {"ContentLengthAndTransferEncoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::kBadRequest},
      {"TransferEncodingAndContentLength",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       HeadError::kBadRequest},
      {"ContentLengthList", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 0\r\n\r\n",
       HeadError::kBadRequest},
      {"ContentLengthPlus", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n",
       HeadError::kBadRequest},
      {"ContentLengthHex", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n",
       HeadError::kBadRequest},
      {"ContentLengthNegative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
       HeadError::kBadRequest},
      {"ContentLengthOverflow",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n",
       HeadError::kBadRequest},
      {"ContentLengthInnerSpace", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 2\r\n\r\n",
       HeadError::kBadRequest},
      {"ConflictingContentLength",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       HeadError::kBadRequest},
      {"Http10WithTransferEncoding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadError::kBadRequest},
  };
  return cases;
}

TEST(ParseRequestHeadTest, BadHeads) {
  for (const BadHead& c : badHeads()) {
    SCOPED_TRACE(c.name);
    Request r;
    HeadResult res = ParseRequestHead(c.data, r);
    // Both checks let the loop go on after a mismatch, so one run shows every row that fails.
    EXPECT_EQ(res.status, Status::kBad);
    EXPECT_EQ(res.error, c.error);
  }
}

TEST(ParseRequestHeadTest, OversizedHeadWithoutEndIs431) {
  std::string data = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  // The start is 32 bytes long, so limit + 1 - 32 letters bring the total to one byte over the
  // limit, with no blank line in sight.
  data.append(kMaxHeaderBytes + 1 - data.size(), 'a');
  ASSERT_EQ(data.size(), kMaxHeaderBytes + 1);
  Request r;
  HeadResult res = ParseRequestHead(data, r);
  EXPECT_EQ(res.status, Status::kBad);
  EXPECT_EQ(res.error, HeadError::kTooLarge);

  data.pop_back();  // a head of exactly the limit may still end with the next byte
  Request r2;
  EXPECT_EQ(ParseRequestHead(data, r2).status, Status::kNeedMore);
}

TEST(ParseRequestHeadTest, TwoMebibyteCompleteHeadIs431) {
  std::string data = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  // Two mebibytes of letters, with the closing blank line present: finding the end of the head
  // must not excuse its size.
  data.append(2 << 20, 'a');
  data.append("\r\n\r\n");
  Request r;
  HeadResult res = ParseRequestHead(data, r);
  EXPECT_EQ(res.status, Status::kBad);
  EXPECT_EQ(res.error, HeadError::kTooLarge);
}

TEST(ParseRequestHeadTest, HeadOfExactlyTheLimitIsAccepted) {
  std::string data = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  // Leaves room for the 4 bytes of CR LF CR LF appended next: 32 bytes of start, limit - 4 - 32
  // letters and those 4 make exactly the limit.
  data.append(kMaxHeaderBytes - 4 - data.size(), 'a');
  data.append("\r\n\r\n");
  ASSERT_EQ(data.size(), kMaxHeaderBytes);
  Request r;
  HeadResult res = ParseRequestHead(data, r);
  EXPECT_EQ(res.status, Status::kComplete);
  EXPECT_EQ(res.headBytes, data.size());
}

TEST(ParseRequestHeadTest, EveryStrictPrefixNeedsMore) {
  const std::vector<std::string> heads = {
      "GET /a?b HTTP/1.1\r\nHost: h\r\nX-A: v\r\n\r\n",
      "GET / HTTP/1.1\nHost: h\n\n",
      "\r\n\r\nGET / HTTP/1.0\r\n\r\n",
  };
  for (const std::string& head : heads) {
    // Starts at 0, so empty input also asks for more, and stops one byte short of the whole. In
    // the third head this includes prefixes made of nothing but empty lines.
    for (size_t n = 0; n < head.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "prefix " << n << " of " << testing::PrintToString(head));
      Request r;
      HeadResult res = ParseRequestHead(std::string_view(head).substr(0, n), r);
      EXPECT_EQ(res.status, Status::kNeedMore);
      EXPECT_EQ(res.error, HeadError::kNone);
    }
    Request r;
    EXPECT_EQ(ParseRequestHead(head, r).status, Status::kComplete);
  }
}

// ---------------------------------------------------------------------------------------
// Heads that arrive in pieces: the scan resumes, the answers stay the same.

// Feeds `data` growing by `step` bytes with one carried scan, as a connection does.
HeadResult feedInPieces(std::string_view data, size_t step, Request& r, HeadScan& scan) {
  HeadResult res;
  // Both min calls keep the last piece from running past the end: 10 bytes with step 4 are tried
  // at 4, 8 and 10. The step must be at least 1; with 0 the length would never grow and the loop
  // would not end.
  for (size_t n = std::min(step, data.size());; n = std::min(n + step, data.size())) {
    // Each try starts from an empty Request, so nothing left by a shorter prefix can show up in
    // the result. Only the scan carries over.
    r = Request{};
    // `data` is a string_view, so substr copies nothing. The prefixes all start at the same
    // address, and the views in `r` stay valid after the return for as long as the caller's string
    // does.
    res = ParseRequestHead(data.substr(0, n), r, scan);
    // Returns at the first verdict, which for a broken request line may come long before the end.
    // An input that never completes comes back as kNeedMore once all of it has been given.
    if (res.status != Status::kNeedMore || n == data.size()) return res;
  }
}

TEST(ParseRequestHeadTest, EverySplitGivesTheWholeAnswer) {
  std::vector<std::string> inputs;
  for (const GoodHead& c : goodHeads()) inputs.push_back(c.head + c.tail);
  for (const BadHead& c : badHeads()) inputs.push_back(c.data);
  for (const std::string& data : inputs) {
    Request whole;
    const HeadResult want = ParseRequestHead(data, whole);
    // Step 1 goes byte by byte and the last step gives everything at once. Steps in between also
    // end inside CR LF pairs and reach past the head into the tail, yet headBytes must come out
    // the same.
    for (size_t step = 1; step <= data.size(); ++step) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(data) << " step " << step);
      Request r;
      // A scan belongs to one input: reusing it for the next step size would resume at a position
      // found in the earlier feed.
      HeadScan scan;
      HeadResult got = feedInPieces(data, step, r, scan);
      ASSERT_EQ(got.status, want.status);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.headBytes, want.headBytes);
      // After a refusal there is no finished Request to compare, so only status, error and
      // headBytes count.
      if (want.status != Status::kComplete) continue;
      EXPECT_EQ(r.method, whole.method);
      EXPECT_EQ(r.path, whole.path);
      EXPECT_EQ(r.host, whole.host);
      EXPECT_EQ(r.fields.size(), whole.fields.size());
    }
  }
}

struct EarlyCase {
  const char* name;
  std::string data;  // a head that has not ended
  // The verdict due with the last byte of `data`; every shorter prefix must give kNeedMore.
  Status status;
};

class EarlyAnswerTest : public testing::TestWithParam<EarlyCase> {};

// Every byte of each case is fed one at a time; the verdict must come with the last byte,
// and no earlier byte may draw it.
TEST_P(EarlyAnswerTest, VerdictComesWithTheLastByte) {
  const EarlyCase& c = GetParam();
  HeadScan scan;
  // For "HELLO{" the first five prefixes could still grow into a longer method, so they wait. The
  // sixth brings '{', which no method may contain, and is refused without waiting for a line end.
  for (size_t n = 1; n <= c.data.size(); ++n) {
    Request r;
    HeadResult res = ParseRequestHead(std::string_view(c.data).substr(0, n), r, scan);
    const Status want = n == c.data.size() ? c.status : Status::kNeedMore;
    ASSERT_EQ(res.status, want) << "after " << n << " bytes";
    if (want == Status::kBad) {
      // Every refusal in this table is a malformed request line, hence the single error. Faults
      // found elsewhere wait for the whole head, as the kNeedMore rows show.
      EXPECT_EQ(res.error, HeadError::kBadRequest);
    }
  }
  // The same bytes without a carried scan must lead to the same verdict, so an early refusal does
  // not depend on how the input was cut.
  Request r;
  HeadResult res = ParseRequestHead(c.data, r);
  EXPECT_EQ(res.status, c.status) << "in one piece";
}

// The last four rows guard the other side: a head must not be refused too early. "GET / HTTP/2.0"
// does end as an unsupported version, and a field named "X Y" as an invalid name, but only once
// the blank line has arrived. The lambda turns each row's name into a test name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyAnswerTest,
    testing::Values(
        EarlyCase{"TlsClientHello", "\x16", Status::kBad},
        EarlyCase{"TlsAfterEmptyLines", "\r\n\r\n\x16", Status::kBad},
        EarlyCase{"GarbageBeforeAnySpace", "HELLO{", Status::kBad},
        EarlyCase{"LineStartsWithSpace", " ", Status::kBad},
        EarlyCase{"MethodEndsWithLineFeed", "GET\n", Status::kBad},
        EarlyCase{"MethodEndsWithCarriageReturn", "GET\r", Status::kBad},
        EarlyCase{"EmptyTarget", "GET  ", Status::kBad},
        EarlyCase{"ControlByteInTarget", "GET /a\x01", Status::kBad},
        EarlyCase{"LineEndsInTarget", "GET /a\n", Status::kBad},
        EarlyCase{"HttpsInsteadOfVersion", "GET / HTTPS", Status::kBad},
        EarlyCase{"LowerCaseVersion", "GET / h", Status::kBad},
        EarlyCase{"LetterForMajor", "GET / HTTP/x", Status::kBad},
        EarlyCase{"ThirdWord", "GET / HTTP/1.1 ", Status::kBad},
        EarlyCase{"CarriageReturnWithoutLineFeed", "GET / HTTP/1.1\rX", Status::kBad},
        EarlyCase{"BadEscapeInCompleteLine", "GET /a%zz HTTP/1.1\r\n", Status::kBad},
        EarlyCase{"RelativeTargetInCompleteLine", "GET a/b HTTP/1.1\n", Status::kBad},
        EarlyCase{"GoodLineWaits", "GET /a HTTP/1.1\r\nHost: h\r\n", Status::kNeedMore},
        EarlyCase{"VersionTwoWaitsForTheHead", "GET / HTTP/2.0\r\nHost: h\r\n",
                  Status::kNeedMore},
        EarlyCase{"PrefaceWaits", "PRI * HTTP/2.0\r\n", Status::kNeedMore},
        EarlyCase{"BadFieldWaitsForTheHead", "GET / HTTP/1.1\r\nX Y: z\r\n",
                  Status::kNeedMore}),
    [](const testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

TEST(ParseRequestHeadTest, MalformedLineOfAnOversizedHeadIs400WhicheverWayItArrives) {
  std::string data = "GET /a%zz HTTP/1.1\r\nX-Big: ";
  // A full limit's worth of letters behind the existing start puts the head over the limit, so
  // both faults are present at once and the request line has to win.
  data.append(kMaxHeaderBytes, 'a');
  Request r;
  EXPECT_EQ(ParseRequestHead(data, r).error, HeadError::kBadRequest);
  HeadScan scan;
  // The first 4096 bytes already hold the whole request line, so this refusal comes long before
  // the size could matter.
  EXPECT_EQ(feedInPieces(data, 4096, r, scan).error, HeadError::kBadRequest);
}

TEST(ParseRequestHeadTest, EmptyLinesCountTowardTheLimit) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string behind20k;
  // 10,000 times CR LF makes 20,000 bytes of empty lines, and all of them must show up in
  // headBytes.
  for (int i = 0; i < 10000; ++i) behind20k += "\r\n";
  behind20k += head;
  Request r;
  HeadResult res = ParseRequestHead(behind20k, r);
  ASSERT_EQ(res.status, Status::kComplete);
  EXPECT_EQ(res.headBytes, behind20k.size());
  EXPECT_EQ(r.path, "/");

  // The line feeds fill what the head leaves free, so the total is exactly the limit and is still
  // accepted.
  std::string fillsTheLimit(kMaxHeaderBytes - head.size(), '\n');
  fillsTheLimit += head;
  Request r2;
  EXPECT_EQ(ParseRequestHead(fillsTheLimit, r2).status, Status::kComplete);

  // One more line feed makes a complete, well-formed head too large by a single byte. Fed in
  // pieces of 1000, it shows that the limit also holds when the empty lines were passed over in
  // earlier calls.
  std::string oneOver = "\n" + fillsTheLimit;
  HeadScan scan;
  res = feedInPieces(oneOver, 1000, r2, scan);
  EXPECT_EQ(res.status, Status::kBad);
  EXPECT_EQ(res.error, HeadError::kTooLarge);

  // No request line ever starts here, so without the limit such input would ask for more forever.
  std::string onlyEmptyLines(kMaxHeaderBytes + 2, '\n');
  Request r3;
  res = ParseRequestHead(onlyEmptyLines, r3);
  EXPECT_EQ(res.error, HeadError::kTooLarge);
}

// A 1 MB head in 100-byte pieces: every call leaves the scan at most two bytes short of
// what it was given (a CR LF split across pieces), so the next call goes on from there
// instead of looking at the head again from its start.
TEST(ParseRequestHeadTest, ResumedScanLooksAtEachByteOnce) {
  // Each added field line is 32 bytes long and the loop stops within 100 bytes of 1 MiB, so the
  // finished head stays just under 1,048,576 bytes.
  std::string data = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (data.size() < (1 << 20) - 100) data += "X-Field: some value of a field\r\n";
  data += "\r\n";
  constexpr size_t kPiece = 100;
  Request r;
  HeadScan scan;
  size_t resumedAt = 0;
  // Stops before the full size, so each call in the loop sees an unfinished head; the complete one
  // is parsed after it.
  for (size_t n = kPiece; n < data.size(); n += kPiece) {
    SCOPED_TRACE(n);
    ASSERT_EQ(ParseRequestHead(std::string_view(data).substr(0, n), r, scan).status,
              Status::kNeedMore);
    // The position may only move forward. A step back would mean that bytes already searched are
    // searched again.
    EXPECT_GE(scan.searched, resumedAt);
    // After 200 bytes, for example, the scan must have reached at least 198.
    EXPECT_GE(scan.searched + 2, n);
    resumedAt = scan.searched;
  }
  HeadResult last = ParseRequestHead(data, r, scan);
  ASSERT_EQ(last.status, Status::kComplete);
  EXPECT_EQ(last.headBytes, data.size());
}

// ---------------------------------------------------------------------------------------
// Expect.

struct ExpectCase {
  const char* name;
  std::string data;
  // Expected in the Request, and true only if HTTP/1.1 is used and a body is announced, by a
  // length above 0 or by chunked encoding. Otherwise "100-continue" is simply passed over.
  bool expectContinue;
  // Expected in the HeadResult, for any expectation other than "100-continue", on HTTP/1.0 as well
  // and with or without a body.
  bool expectationFailed;
};

TEST(ParseRequestHeadTest, ExpectField) {
  const std::vector<ExpectCase> cases = {
      {"ContinueWithLengthOn11",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", true,
       false},
      {"ContinueWithChunkedBody",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
       true, false},
      {"ContinueAnyCase",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n", true,
       false},
      {"ContinueWithoutBody", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false,
       false},
      {"ContinueWithZeroLength",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", false,
       false},
      {"ContinueOnHttp10",
       "POST / HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false, false},
      {"OtherExpectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n", false,
       true},
      {"OtherExpectationOn10", "GET / HTTP/1.0\r\nExpect: 200-ok\r\n\r\n", false, true},
      {"OtherExpectationWithBody",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 101-switch\r\n\r\n", false,
       true},
      {"NoExpectField", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", false, false},
  };
  for (const ExpectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    HeadResult res = ParseRequestHead(c.data, r);
    // An expectation that cannot be met still gives a complete head, so a caller has to look at
    // expectationFailed besides the status.
    ASSERT_EQ(res.status, Status::kComplete);
    EXPECT_EQ(r.expectContinue, c.expectContinue);
    EXPECT_EQ(res.expectationFailed, c.expectationFailed);
  }
}

// ---------------------------------------------------------------------------------------
// Raw answers.

std::string rawAnswer(const std::string& status, const std::string& body) {
  // The answer has no Content-Length: its body runs until the connection closes, which the
  // Connection field announces.
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

TEST(RawErrorAnswerTest, ExactBytes) {
  struct Row {
    HeadError error;
    std::string answer;
  };
  // In these answers one text serves as both status line and body. Only the unsupported encoding
  // has a body that differs from its status.
  const std::string missingHost = "400 Bad Request: missing required Host header";
  const std::string malformedHost = "400 Bad Request: malformed Host header";
  const std::string badName = "400 Bad Request: invalid header name";
  const std::string badValue = "400 Bad Request: invalid header value";
  const std::string version = "505 HTTP Version Not Supported: unsupported protocol version";
  const std::vector<Row> rows = {
      {HeadError::kTooLarge,
       rawAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {HeadError::kUnsupportedEncoding,
       rawAnswer("501 Not Implemented", "Unsupported transfer encoding")},
      {HeadError::kMissingHost, rawAnswer(missingHost, missingHost)},
      {HeadError::kMalformedHost, rawAnswer(malformedHost, malformedHost)},
      {HeadError::kInvalidHeaderName, rawAnswer(badName, badName)},
      {HeadError::kInvalidHeaderValue, rawAnswer(badValue, badValue)},
      {HeadError::kUnsupportedVersion, rawAnswer(version, version)},
      {HeadError::kBadRequest, rawAnswer("400 Bad Request", "400 Bad Request")},
  };
  for (const Row& row : rows) {
    // The rows have no names, so the number of the error marks the one that failed.
    SCOPED_TRACE(static_cast<int>(row.error));
    EXPECT_EQ(RawErrorAnswer(row.error), row.answer);
  }
}

}  // namespace
}  // namespace httpserver
