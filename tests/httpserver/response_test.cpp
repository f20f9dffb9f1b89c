/*
 * Runs Response against an in-memory transport and checks the bytes it would put on the
 * connection. Tests hand a coroutine handler to serve, which runs it, awaits Finish, and returns
 * an Outcome with the raw wire text, its parsed form, the close decision and the errors the
 * handler recorded. Errors from writes appear there only if the handler pushes them, so a handler
 * must record a write before its test indexes it. The whole exchange ends inside serve, so the
 * transport's preset results have to be in place before the call.
 */
#include "httpserver/response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "httpserver/connection.h"
#include "support/coro.h"

namespace httpserver {
namespace {

// 2026-12-14 17:32:06 UTC.
constexpr int64_t kNow = 1797269526;
// The same second as kNow, written as the Date field writes it. The fixed clock is what lets tests
// compare the complete wire text.
constexpr std::string_view kDate = "Date: Mon, 14 Dec 2026 17:32:06 GMT";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Records what the response sends; each SendAll and SendFile call is one piece.
class FakeTransport final : public Transport {
 public:
  // more is the sender's hint that further bytes follow at once; file marks bytes that came
  // through SendFile, which takes no such hint and leaves it false.
  struct Piece {
    std::string bytes;
    bool more = false;
    bool file = false;
  };

  // Joins the iovecs into one string, so a gathered send of header block, framing and data counts
  // as a single piece. The bytes are recorded even when sendError is set, so Wire shows what was
  // attempted, not what succeeded.
  base::Task<std::error_code> SendAll(std::span<const iovec> pieces, bool more) override {
    Piece p{{}, more, false};
    for (const iovec& v : pieces) p.bytes.append(static_cast<const char*>(v.iov_base), v.iov_len);
    sends.push_back(std::move(p));
    co_return sendError;
  }

  // Reads at an explicit offset, which neither uses nor moves the descriptor's own position. A
  // short read becomes io_error and records no piece. sendError plays no part here.
  base::Task<std::error_code> SendFile(int fd, int64_t offset, int64_t length) override {
    std::string bytes(static_cast<size_t>(length), '\0');
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
    if (n != length) co_return std::make_error_code(std::errc::io_error);
    sends.push_back({std::move(bytes), false, true});
    co_return std::error_code{};
  }

  // Counts its calls so that a test can require exactly one per answer. A false result is expected
  // to cost the connection its reuse.
  bool BodyRead() override {
    ++bodyReadCalls;
    return bodyReadResult;
  }

  int64_t Now() const override { return kNow; }

  std::string Wire() const {
    std::string all;
    for (const Piece& p : sends) all += p.bytes;
    return all;
  }

  std::vector<Piece> sends;
  bool bodyReadResult = true;
  int bodyReadCalls = 0;
  std::error_code sendError;
};

// One answer taken apart: status line, header lines in order, body.
struct Answer {
  std::string statusLine;
  std::vector<std::string> lines;
  std::string body;
  std::string head;  // status line through the blank line

  // The match is case-sensitive and needs the colon directly after the name, so a longer name with
  // the same start is not counted, and a field sent in another spelling counts as missing. The
  // size test comes first to keep the index of the colon in range.
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& l : lines) n += l.size() > name.size() && l.compare(0, name.size(), name) == 0 &&
                                     l[name.size()] == ':';
    return n;
  }
  // Gives the first match only. The + 2 skips the colon and the space after it: in "Date: Mon" the
  // value starts at index 6. The "<absent>" result cannot be mistaken for an empty value, and test
  // tables use it as an expected value.
  std::string Get(std::string_view name) const {
    for (const auto& l : lines) {
      if (l.size() > name.size() && l.compare(0, name.size(), name) == 0 && l[name.size()] == ':') {
        return l.substr(name.size() + 2);
      }
    }
    return "<absent>";
  }
};

// Splits at the first blank line, so a header value that managed to end the block early would push
// the rest into body. Without a blank line it records a test failure and returns empty fields, and
// the caller carries on.
Answer parseAnswer(const std::string& wire) {
  Answer a;
  size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of header block in " << testing::PrintToString(wire);
    return a;
  }
  a.head = wire.substr(0, end + 4);
  a.body = wire.substr(end + 4);
  size_t pos = 0;
  bool first = true;
  // The CRLF that ends the last header line sits exactly at end, so find succeeds on each pass.
  // After that line pos becomes end + 2 and the loop stops.
  while (pos < end) {
    size_t nl = wire.find("\r\n", pos);
    std::string line = wire.substr(pos, nl - pos);
    if (first) {
      a.statusLine = line;
      first = false;
    } else {
      a.lines.push_back(line);
    }
    pos = nl + 2;
  }
  return a;
}

// Strict chunked decoding: CRLF everywhere, nothing after the last chunk.
std::optional<std::string> decodeChunked(std::string_view body) {
  std::string out;
  while (true) {
    size_t crlf = body.find("\r\n");
    // An empty size line has to be refused here: strtoul would read no digits, return 0, and the
    // line would pass for the last chunk.
    if (crlf == std::string_view::npos || crlf == 0) return std::nullopt;
    char* endp = nullptr;
    std::string sizeText(body.substr(0, crlf));
    unsigned long size = std::strtoul(sizeText.c_str(), &endp, 16);
    // The number must fill the whole line, so a chunk extension such as "5;x=1" is refused as
    // well.
    if (*endp != '\0') return std::nullopt;
    body.remove_prefix(crlf + 2);
    // After the zero size exactly one CRLF may remain, so trailers and stray bytes give nullopt.
    // For "3\r\nabc\r\n0\r\n\r\n" the first pass appends "abc", and the second reads 0 with "\r\n"
    // left over.
    if (size == 0) return body == "\r\n" ? std::optional(out) : std::nullopt;
    // The length is tested first so that substr cannot start past the end, which would throw.
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// Fields not set here keep the defaults of Request; tests about connection reuse set the flags
// they need afterwards.
Request makeRequest(std::string_view method, int minor = 1) {
  Request r;
  r.method = method;
  r.path = "/";
  r.protoMajor = 1;
  r.protoMinor = minor;
  return r;
}

// Cycles through the alphabet, so bytes that are shifted or swapped show up in a comparison, which
// a run of one letter would hide. Only a shift by a multiple of 26 goes unnoticed.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct Outcome {
  std::string wire;
  Answer answer;
  bool closeAfter = false;
  std::vector<std::error_code> writeErrors;  // one per Write the handler made
  std::error_code finishError;
};

// Runs `handler(response, outcome)` and Finish, and records what went out.
template <typename F>
Outcome serve(const Request& request, FakeTransport& transport, F handler) {
  Outcome out;
  Response response(transport, request);
  // The coroutine reaches its captures through the closure, not through a copy in its own frame.
  // The closure is a temporary that lives until the end of this statement, which is long enough as
  // the coroutine finishes inside RunSync.
  testing_support::RunSync([&]() -> base::Task<void> {
    co_await handler(response, out);
    out.finishError = co_await response.Finish();
  }());
  // Read after Finish, because a short body is held back until then so that its length can be
  // declared.
  out.wire = transport.Wire();
  out.answer = parseAnswer(out.wire);
  out.closeAfter = response.CloseAfter();
  return out;
}

// For tests that need only the outcome. The transport is gone on return, so a test that looks at
// sends or bodyReadCalls passes its own to the other overload.
template <typename F>
Outcome serve(const Request& request, F handler) {
  FakeTransport transport;
  return serve(request, transport, handler);
}

// A handler that writes `body` in pieces of the given sizes (the rest in the last one).
auto writePieces(std::string body, std::vector<size_t> sizes) {
  // The lambda owns copies of body and sizes, and the views given to Write point into its copy. It
  // must therefore outlive the coroutine it returns, which serve ensures by holding it as a
  // parameter.
  return [body, sizes](Response& w, Outcome& out) -> base::Task<void> {
    size_t pos = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The last size is replaced by whatever remains: for 3000 bytes and sizes {10, 2990} the
      // second write takes 3000 - 10 = 2990. With sizes {0} and an empty body one empty write is
      // made, while an empty list makes none.
      size_t n = i + 1 == sizes.size() ? body.size() - pos : sizes[i];
      out.writeErrors.push_back(co_await w.Write(std::string_view(body).substr(pos, n)));
      pos += n;
    }
  };
}

// Pins the complete wire text. The handler's fields come first, sorted by canonical name, with
// repeated values in the order they were added; the fields Response supplies itself follow them.
TEST(ResponseTest, SmallBodyHeaderBlockOrder) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome& o) -> base::Task<void> {
    w.Header().Set("x-zeta", "z");
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Add("b-field", "1");
    w.Header().Add("B-FIELD", "2");
    o.writeErrors.push_back(co_await w.Write("1797269526"));
  });
  EXPECT_EQ(out.wire,
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "B-Field: 1\r\n"
            "B-Field: 2\r\n"
            "X-Zeta: z\r\n"
            "Date: Mon, 14 Dec 2026 17:32:06 GMT\r\n"
            "Content-Length: 10\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "1797269526");
  EXPECT_FALSE(out.writeErrors.at(0));
  EXPECT_FALSE(out.finishError);
  EXPECT_FALSE(out.closeAfter);
}

// No bytes means nothing to sniff, hence no Content-Type. The zero length is still needed, as a
// client would otherwise read on until the connection closes.
TEST(ResponseTest, EmptyAnswerHasZeroLengthAndNoType) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response&, Outcome&) -> base::Task<void> { co_return; });
  EXPECT_EQ(out.wire, "HTTP/1.1 200 OK\r\n" + std::string(kDate) +
                          "\r\nContent-Length: 0\r\n\r\n");
}

// The answer follows the minor version of the request.
TEST(ResponseTest, Http10StatusLine) {
  Request req = makeRequest("GET", 0);
  Outcome out = serve(req, writePieces("x", {1}));
  EXPECT_EQ(out.answer.statusLine, "HTTP/1.0 200 OK");
}

TEST(ResponseTest, HandlerDateKept) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome&) -> base::Task<void> {
    w.Header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    co_await w.Write("x");
  });
  EXPECT_EQ(out.answer.Count("Date"), 1);
  EXPECT_EQ(out.answer.Get("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// ---------------------------------------------------------------------------------------
// Length, chunking and close-delimited bodies.

struct FramingCase {
  const char* name;
  int minor;
  bool keepAlive;
  size_t bodySize;
  std::vector<size_t> pieces;
  // How the client finds the end of the body: by the declared length, by the zero-size chunk, or
  // by the connection closing.
  enum { kLength, kChunked, kCloseDelimited } framing;
};

// Up to 2048 bytes are held until Finish, so the total is known and declared however the writes
// were split, even as 2048 writes of one byte. With 2049 bytes the header block has to leave
// before the end is known. HTTP/1.1 then chunks; HTTP/1.0 has no chunking, so closing the
// connection marks the end, even if the client asked for keep-alive.
TEST(ResponseTest, BufferLimitDecidesFraming) {
  const std::vector<FramingCase> cases = {
      {"Exactly2048OneWrite", 1, false, 2048, {2048}, FramingCase::kLength},
      {"Exactly2048TwoWrites", 1, false, 2048, {1024, 1024}, FramingCase::kLength},
      {"Exactly2048ByteWrites", 1, false, 2048, std::vector<size_t>(2048, 1), FramingCase::kLength},
      {"Over2048OneWrite", 1, false, 2049, {2049}, FramingCase::kChunked},
      {"Over2048ByOneByte", 1, false, 2049, {2048, 1}, FramingCase::kChunked},
      {"ManyWritesPastGatherBuffer", 1, false, 100000, std::vector<size_t>(100, 1000),
       FramingCase::kChunked},
      {"OneHugeWrite", 1, false, 70000, {70000}, FramingCase::kChunked},
      {"Http10Over2048", 0, false, 2049, {2048, 1}, FramingCase::kCloseDelimited},
      {"Http10KeepAliveOver2048", 0, true, 3000, {3000}, FramingCase::kCloseDelimited},
      {"Http10Exactly2048KeepAlive", 0, true, 2048, {2048}, FramingCase::kLength},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = makeRequest("GET", c.minor);
    req.keepAliveRequested = c.keepAlive;
    const std::string body = pattern(c.bodySize);
    Outcome out = serve(req, writePieces(body, c.pieces));
    for (const auto& ec : out.writeErrors) EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(out.finishError);
    const Answer& a = out.answer;
    switch (c.framing) {
      case FramingCase::kLength:
        EXPECT_EQ(a.Get("Content-Length"), std::to_string(c.bodySize));
        EXPECT_EQ(a.Count("Transfer-Encoding"), 0);
        EXPECT_EQ(a.body, body);
        EXPECT_FALSE(out.closeAfter);
        break;
      case FramingCase::kChunked: {
        EXPECT_EQ(a.Count("Content-Length"), 0);
        EXPECT_EQ(a.Get("Transfer-Encoding"), "chunked");
        auto decoded = decodeChunked(a.body);
        ASSERT_TRUE(decoded.has_value()) << "bad chunk framing";
        EXPECT_EQ(*decoded, body);
        EXPECT_TRUE(a.body.ends_with("\r\n0\r\n\r\n"));
        EXPECT_FALSE(out.closeAfter);
        break;
      }
      case FramingCase::kCloseDelimited:
        EXPECT_EQ(a.Count("Content-Length"), 0);
        EXPECT_EQ(a.Count("Transfer-Encoding"), 0);
        // Http10KeepAliveOver2048 did ask for keep-alive, but announcing it would contradict a
        // body that ends at the close.
        EXPECT_EQ(a.Count("Connection"), 0);
        EXPECT_EQ(a.body, body);
        EXPECT_TRUE(out.closeAfter);
        break;
    }
  }
}

// A body given up is never ended: what was written goes out, but no last chunk follows,
// a declared length is never reached, and the connection closes; writes fail from then.
TEST(ResponseTest, AnAbortedBodyIsNeverEnded) {
  struct Row {
    const char* name;
    int minor;
    const char* declaredLength;  // the handler's own Content-Length, or null
    size_t written;              // before the body is given up
  };
  const std::vector<Row> rows = {
      {"NothingWritten", 1, nullptr, 0}, {"StillBuffered", 1, nullptr, 100},
      {"ChunksSent", 1, nullptr, 5000},  {"DeclaredLength", 1, "10000", 5000},
      {"Http10", 0, nullptr, 5000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = pattern(row.written);
    std::error_code late;
    Outcome out =
        serve(makeRequest("GET", row.minor), [&](Response& w, Outcome&) -> base::Task<void> {
          if (row.declaredLength != nullptr) w.Header().Set("Content-Length", row.declaredLength);
          if (!body.empty()) co_await w.Write(body);
          w.Abort();
          // Comes after Abort, so it must fail and leave no trace in the body.
          late = co_await w.Write("never sent");
        });
    EXPECT_TRUE(late);
    EXPECT_TRUE(out.finishError);
    EXPECT_TRUE(out.closeAfter);
    const Answer& a = out.answer;
    // Holds for NothingWritten too: giving up the body does not hold back the status line and
    // header block.
    EXPECT_EQ(a.statusLine, row.minor == 1 ? "HTTP/1.1 200 OK" : "HTTP/1.0 200 OK");
    EXPECT_EQ(a.body.find("never sent"), std::string::npos);
    if (row.declaredLength != nullptr) {
      EXPECT_EQ(a.body, body);  // short of the length it promised
    } else if (row.minor == 1) {
      // Even 0 or 100 bytes, which would normally get a Content-Length, are announced as chunked.
      // A length counted from the bytes so far would make the cut body look complete.
      EXPECT_EQ(a.Get("Transfer-Encoding"), "chunked");
      // With no zero-size chunk the decoder runs out of input and returns nullopt, which is how a
      // real client learns that the body was cut.
      EXPECT_FALSE(decodeChunked(a.body).has_value());
      EXPECT_FALSE(a.body.ends_with("0\r\n\r\n"));
      // The written bytes must sit in one unbroken run, not spread over several chunks. For
      // NothingWritten the search text is empty and the check holds by itself.
      EXPECT_NE(a.body.find(body), std::string::npos);
    } else {
      EXPECT_EQ(a.Count("Content-Length"), 0);
      EXPECT_EQ(a.body, body);
    }
  }
}

// The last bytes of a body, handed over whole: the same header block and body as through
// Write, sent straight from the caller's memory in one send per slice.
TEST(ResponseTest, WriteLastFramesAsWriteDoesInOneSendPerSlice) {
  struct Case {
    const char* name;
    int minor;
    size_t size;
    bool declaredLength;
    size_t sends;
  };
  // The last row is one byte longer than two slices, so it needs three sends: two full slices and
  // a single byte. In the other rows the header block, any framing and the body leave together in
  // one gathered send.
  const std::vector<Case> cases = {
      {"BufferedStaysBuffered", 1, 2048, false, 1},
      {"Chunked", 1, 2049, false, 1},
      {"DeclaredLength", 1, 4096, true, 1},
      {"Http10CloseDelimited", 0, 5000, false, 1},
      {"ChunkedOverSlices", 1, static_cast<size_t>(kSliceBytes) * 2 + 1, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.size);
    // Builds the same handler for either path. last is captured by value because it is a parameter
    // that is gone once this lambda returns; the references point at locals that outlive both
    // serve calls.
    auto answer = [&](bool last) {
      return [&, last](Response& w, Outcome& out) -> base::Task<void> {
        if (c.declaredLength) w.Header().Set("Content-Length", std::to_string(body.size()));
        // Not a conditional expression: GCC 12 would run both of its co_awaits.
        std::error_code ec;
        if (last) {
          ec = co_await w.WriteLast(body);
        } else {
          ec = co_await w.Write(body);
        }
        out.writeErrors.push_back(ec);
      };
    };
    FakeTransport viaLast;
    Outcome last = serve(makeRequest("GET", c.minor), viaLast, answer(true));
    Outcome written = serve(makeRequest("GET", c.minor), answer(false));
    EXPECT_FALSE(last.writeErrors[0]);
    EXPECT_FALSE(last.finishError);
    // The whole block can be compared, Date included, because both transports report the same
    // fixed time.
    EXPECT_EQ(last.answer.head, written.answer.head);
    EXPECT_EQ(last.closeAfter, written.closeAfter);
    // Chunked bodies are compared after decoding, so the test leaves open where WriteLast puts its
    // chunk boundaries.
    if (last.answer.Get("Transfer-Encoding") == "chunked") {
      EXPECT_EQ(decodeChunked(last.answer.body), std::optional(body));
    } else {
      EXPECT_EQ(last.answer.body, body);
    }
    EXPECT_EQ(viaLast.sends.size(), c.sends);
  }
}

// ---------------------------------------------------------------------------------------
// Content-Type.

struct SniffCase {
  const char* name;
  std::string body;
  std::vector<size_t> pieces;
  std::string contentType;
};

// The type has to come from the start of the body on both paths: a short body waiting for Finish,
// and a long one whose header block leaves early. In LargeBinaryAfterSmallWrite the first 10 bytes
// fit the buffer, and the next 2990 push the total past it.
TEST(ResponseTest, ContentTypeSniffedFromFirstBytes) {
  std::string binary(3000, '\x01');
  binary[0] = '\0';
  std::string html = "<html><body>" + std::string(3000, 'h');
  // SmallBinary passes an explicit length of 4, as the string would otherwise end at its leading
  // NUL.
  const std::vector<SniffCase> cases = {
      {"TimeText", "1797269526", {10}, std::string(kTextPlain)},
      {"SmallHtml", "<!DOCTYPE html><p>x", {19}, "text/html; charset=utf-8"},
      {"SmallBinary", std::string("\0\1\2\3", 4), {4}, "application/octet-stream"},
      {"LargeBinaryInOneWrite", binary, {3000}, "application/octet-stream"},
      {"LargeBinaryAfterSmallWrite", binary, {10, 2990}, "application/octet-stream"},
      {"LargeHtmlInOneWrite", html, {html.size()}, "text/html; charset=utf-8"},
  };
  for (const SniffCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = makeRequest("GET");
    Outcome out = serve(req, writePieces(c.body, c.pieces));
    EXPECT_EQ(out.answer.Count("Content-Type"), 1);
    EXPECT_EQ(out.answer.Get("Content-Type"), c.contentType);
  }
}

// The name is set in lower case and found in its canonical form. The body starts like HTML, so a
// Content-Type of application/json shows that the handler's choice turned sniffing off.
TEST(ResponseTest, HandlerContentTypeNotSniffed) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome&) -> base::Task<void> {
    w.Header().Set("content-type", "application/json");
    co_await w.Write("<html>");
  });
  EXPECT_EQ(out.answer.Count("Content-Type"), 1);
  EXPECT_EQ(out.answer.Get("Content-Type"), "application/json");
  EXPECT_EQ(out.answer.Get("Content-Length"), "6");
}

// Under gzip, sniffing would judge the compressed bytes and not the content, so no type is
// guessed. The length is unaffected, as it counts the bytes handed to Write.
TEST(ResponseTest, ContentEncodingSuppressesSniffing) {
  struct Row {
    const char* encoding;
    int contentTypes;
  };
  for (const Row& row : {Row{"gzip", 0}, Row{"", 1}}) {
    SCOPED_TRACE(row.encoding);
    Request req = makeRequest("GET");
    Outcome out = serve(req, [&](Response& w, Outcome&) -> base::Task<void> {
      w.Header().Set("Content-Encoding", row.encoding);
      co_await w.Write("hello");
    });
    EXPECT_EQ(out.answer.Count("Content-Type"), row.contentTypes);
    EXPECT_EQ(out.answer.Get("Content-Length"), "5");
  }
}

// The first 3000 bytes already pass the buffer limit, so the header block leaves before the second
// write. The declared length makes chunking unnecessary, and since the total reaches exactly 5000
// the connection can stay open.
TEST(ResponseTest, HandlerContentLengthMeansNoChunking) {
  Request req = makeRequest("GET");
  const std::string body = pattern(5000);
  Outcome out = serve(req, [&](Response& w, Outcome& o) -> base::Task<void> {
    w.Header().Set("Content-Length", "5000");
    o.writeErrors.push_back(co_await w.Write(std::string_view(body).substr(0, 3000)));
    o.writeErrors.push_back(co_await w.Write(std::string_view(body).substr(3000)));
  });
  for (const auto& ec : out.writeErrors) EXPECT_FALSE(ec);
  EXPECT_EQ(out.answer.Count("Content-Length"), 1);
  EXPECT_EQ(out.answer.Get("Content-Length"), "5000");
  EXPECT_EQ(out.answer.Count("Transfer-Encoding"), 0);
  EXPECT_EQ(out.answer.body, body);
  EXPECT_FALSE(out.closeAfter);
}

// A handler that names a transfer coding itself frames nothing: the body runs to the
// close, which the answer announces.
TEST(ResponseTest, HandlerTransferEncodingClosesTheConnection) {
  // 3 bytes fit the buffer and 3000 do not. On neither path may Response add a Content-Length or a
  // chunk layer beside the handler's coding.
  for (size_t size : {size_t{3}, size_t{3000}}) {
    SCOPED_TRACE(size);
    Request req = makeRequest("GET");
    const std::string body = pattern(size);
    Outcome out = serve(req, [&](Response& w, Outcome& o) -> base::Task<void> {
      w.Header().Set("Transfer-Encoding", "gzip");
      o.writeErrors.push_back(co_await w.Write(body));
    });
    EXPECT_FALSE(out.writeErrors.at(0));
    EXPECT_EQ(out.answer.Count("Transfer-Encoding"), 1);
    EXPECT_EQ(out.answer.Get("Transfer-Encoding"), "gzip");
    EXPECT_EQ(out.answer.Count("Content-Length"), 0);
    EXPECT_EQ(out.answer.Get("Connection"), "close");
    EXPECT_EQ(out.answer.body, body);
    EXPECT_TRUE(out.closeAfter);
  }
}

// ---------------------------------------------------------------------------------------
// HEAD and bodiless statuses.

TEST(ResponseTest, HeadGetsSameHeaderBlockAsGetAndNoBody) {
  // One handler serves both methods, since a HEAD answer has to describe what GET would return.
  // The length of 10 is counted from bytes that are written and then dropped.
  auto handler = [](Response& w, Outcome& o) -> base::Task<void> {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    o.writeErrors.push_back(co_await w.Write("1797269526"));
  };
  Request get = makeRequest("GET");
  Request head = makeRequest("HEAD");
  Outcome g = serve(get, handler);
  Outcome h = serve(head, handler);
  EXPECT_EQ(h.answer.head, g.answer.head);
  EXPECT_EQ(h.answer.Get("Content-Length"), "10");
  EXPECT_EQ(h.answer.body, "");
  EXPECT_FALSE(h.writeErrors.at(0)) << "HEAD writes report success";
  EXPECT_FALSE(h.closeAfter);
}

// A GET that writes nothing gets a length of 0, but here silence may just mean that the handler
// skipped the body for HEAD. A zero would then misstate the GET answer, so the field is left out.
TEST(ResponseTest, HeadThatWritesNothingHasNoContentLength) {
  Request head = makeRequest("HEAD");
  Outcome out = serve(head, [](Response& w, Outcome&) -> base::Task<void> {
    w.Header().Set("Location", "/x");
    w.WriteHeader(301);
    co_return;
  });
  EXPECT_EQ(out.answer.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(out.answer.Count("Content-Length"), 0);
  EXPECT_EQ(out.answer.Count("Content-Type"), 0);
  EXPECT_EQ(out.answer.body, "");
}

// The same 5000 bytes would be chunked for a GET. On HEAD they are dropped and each write reports
// success, so a handler need not tell the two methods apart.
TEST(ResponseTest, HeadWithLargeBodyIsNeitherChunkedNorSent) {
  Request head = makeRequest("HEAD");
  Outcome out = serve(head, writePieces(pattern(5000), {3000, 2000}));
  for (const auto& ec : out.writeErrors) EXPECT_FALSE(ec);
  EXPECT_EQ(out.answer.Count("Transfer-Encoding"), 0);
  EXPECT_EQ(out.answer.body, "");
}

// These statuses cannot carry a body, so the write fails, where on HEAD it would succeed. The
// refusal leaves the connection usable: the header block ends the answer by itself, with no length
// or coding field.
TEST(ResponseTest, BodilessStatusesRefuseWrites) {
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    Request req = makeRequest("GET");
    Outcome out = serve(req, [&](Response& w, Outcome& o) -> base::Task<void> {
      w.WriteHeader(status);
      o.writeErrors.push_back(co_await w.Write("should not be sent"));
    });
    EXPECT_TRUE(out.writeErrors.at(0)) << "write should be refused";
    // The expected phrase comes from StatusText, so this checks agreement with that function and
    // not a fixed wording.
    EXPECT_EQ(out.answer.statusLine, "HTTP/1.1 " + std::to_string(status) + " " +
                                         std::string(StatusText(status)));
    EXPECT_EQ(out.answer.Count("Content-Length"), 0);
    EXPECT_EQ(out.answer.Count("Content-Type"), 0);
    EXPECT_EQ(out.answer.Count("Transfer-Encoding"), 0);
    EXPECT_EQ(out.answer.body, "");
    EXPECT_FALSE(out.closeAfter);
  }
}

// ---------------------------------------------------------------------------------------
// Connection reuse.

struct ConnectionCase {
  const char* name;
  int minor;
  bool closeRequested;
  bool keepAliveRequested;
  // What the fake BodyRead returns. False must lead to a close, because request bytes still unread
  // on the connection would be taken for the next request.
  bool discardOk;
  size_t bodySize;
  std::string connectionField;  // "<absent>" when none
  bool closeAfter;
};

// Each version announces only a departure from its default. HTTP/1.1 stays open and sends "close"
// when it will not; HTTP/1.0 closes silently and sends "keep-alive" when it will stay open.
// Http10KeepAliveUnknownLength shows framing overriding the client's wish: 3000 bytes exceed the
// buffer, and without chunking only the close can end them.
TEST(ResponseTest, ConnectionRules) {
  const std::vector<ConnectionCase> cases = {
      {"Http11Default", 1, false, false, true, 10, "<absent>", false},
      {"Http11CloseRequested", 1, true, false, true, 10, "close", true},
      {"Http11CloseRequestedChunked", 1, true, false, true, 3000, "close", true},
      {"Http10Default", 0, false, false, true, 10, "<absent>", true},
      {"Http10KeepAliveKnownLength", 0, false, true, true, 10, "keep-alive", false},
      {"Http10KeepAliveEmptyBody", 0, false, true, true, 0, "keep-alive", false},
      {"Http10KeepAliveUnknownLength", 0, false, true, true, 3000, "<absent>", true},
      {"Http11BodyNotDiscarded", 1, false, false, false, 10, "close", true},
      {"Http10KeepAliveBodyNotDiscarded", 0, false, true, false, 10, "<absent>", true},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = makeRequest("GET", c.minor);
    req.closeRequested = c.closeRequested;
    req.keepAliveRequested = c.keepAliveRequested;
    FakeTransport transport;
    transport.bodyReadResult = c.discardOk;
    // A bodySize of 0 makes one empty write, which must still count as a known length for
    // keep-alive to be granted.
    Outcome out = serve(req, transport, writePieces(pattern(c.bodySize), {c.bodySize}));
    EXPECT_EQ(out.answer.Count("Connection"), c.connectionField == "<absent>" ? 0 : 1);
    EXPECT_EQ(out.answer.Get("Connection"), c.connectionField);
    EXPECT_EQ(out.closeAfter, c.closeAfter);
    // Required in each row, also where the client asked for the close and the result cannot change
    // the outcome.
    EXPECT_EQ(transport.bodyReadCalls, 1);
  }
}

// The request itself would allow reuse, so the handler's field alone has to turn CloseAfter on,
// and Response must not add a second one beside it.
TEST(ResponseTest, HandlerConnectionCloseSentOnceAndHonoured) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome&) -> base::Task<void> {
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    co_return;
  });
  EXPECT_EQ(out.answer.Count("Connection"), 1);
  EXPECT_EQ(out.answer.Get("Connection"), "close");
  EXPECT_EQ(out.answer.Get("Content-Length"), "0");
  EXPECT_TRUE(out.closeAfter);
}

// ---------------------------------------------------------------------------------------
// Status and header fixing.

TEST(ResponseTest, OnlyFirstWriteHeaderCounts) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome&) -> base::Task<void> {
    // Fixes the status; the second call is ignored without an error.
    w.WriteHeader(404);
    w.WriteHeader(500);
    co_await w.Write("x");
  });
  EXPECT_EQ(out.answer.statusLine, "HTTP/1.1 404 Not Found");
}

// The first Write implies status 200 at once, although a single byte is still buffered and nothing
// has been sent.
TEST(ResponseTest, WriteBeforeWriteHeaderFixes200) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome&) -> base::Task<void> {
    co_await w.Write("x");
    w.WriteHeader(500);
  });
  EXPECT_EQ(out.answer.statusLine, "HTTP/1.1 200 OK");
}

// WriteHeader freezes the fields as they stand, even though no bytes have left yet. Header() can
// still be changed afterwards, but the answer does not see it. The late Content-Type does not stop
// sniffing either, so "hello" goes out as plain text.
TEST(ResponseTest, HeaderChangesAfterWriteHeaderHaveNoEffect) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome&) -> base::Task<void> {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(200);
    w.Header().Set("X-Before", "changed");
    w.Header().Set("X-After", "2");
    w.Header().Set("Content-Type", "application/x-late");
    co_await w.Write("hello");
  });
  EXPECT_EQ(out.answer.Get("X-Before"), "1");
  EXPECT_EQ(out.answer.Count("X-After"), 0);
  EXPECT_EQ(out.answer.Get("Content-Type"), kTextPlain);
}

// The plain-text error answer keeps earlier fields and replaces an earlier Content-Type.
TEST(ResponseTest, PlainTextErrorAnswer) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [](Response& w, Outcome&) -> base::Task<void> {
    w.Header().Set("WWW-Authenticate", "Basic realm=\"Restricted\"");
    w.Header().Set("Content-Type", "text/html");
    // Error ends the message with a newline: 18 characters become 19 bytes, the Content-Length
    // expected below.
    co_await Error(w, "404 page not found", 404);
  });
  EXPECT_EQ(out.wire,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Www-Authenticate: Basic realm=\"Restricted\"\r\n"
            "X-Content-Type-Options: nosniff\r\n" +
                std::string(kDate) +
                "\r\n"
                "Content-Length: 19\r\n"
                "\r\n"
                "404 page not found\n");
}

// ---------------------------------------------------------------------------------------
// Declared lengths.

TEST(ResponseTest, WritesBeyondDeclaredLengthAreCut) {
  struct Row {
    const char* name;
    std::string declared;
    std::vector<std::string> writes;
    // One entry per element of writes; true means that the call must report an error.
    std::vector<bool> writeFails;
    std::string body;
    bool closeAfter;
  };
  // Its first 2500 bytes already pass the 2048-byte buffer, so in the large rows the header block
  // is gone before the body turns out too long or too short.
  const std::string big = pattern(3000);
  // What fits is sent, and only the excess makes a write fail. In SecondWriteOverflows "hel"
  // leaves room for 2 bytes, so "lo" of "lo!!" goes out and that call reports an error. A filled
  // length keeps the connection, while a short body must close it, as the client would otherwise
  // wait for the missing bytes.
  const std::vector<Row> rows = {
      {"OneLongWrite", "5", {"hello world"}, {true}, "hello", false},
      {"SecondWriteOverflows", "5", {"hel", "lo!!"}, {false, true}, "hello", false},
      {"WriteAfterFull", "5", {"hello", "x"}, {false, true}, "hello", false},
      {"ShortBodyClosesConnection", "5", {"hel"}, {false}, "hel", true},
      {"LargeDeclaredOverflowAfterHeaderSent", "3000",
       {big.substr(0, 2500), big.substr(2500) + "extra"}, {false, true}, big, false},
      {"LargeDeclaredShort", "3000", {big.substr(0, 2500)}, {false}, big.substr(0, 2500), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = makeRequest("GET");
    Outcome out = serve(req, [&](Response& w, Outcome& o) -> base::Task<void> {
      w.Header().Set("Content-Length", row.declared);
      for (const auto& piece : row.writes) o.writeErrors.push_back(co_await w.Write(piece));
    });
    ASSERT_EQ(out.writeErrors.size(), row.writeFails.size());
    for (size_t i = 0; i < row.writeFails.size(); ++i) {
      EXPECT_EQ(static_cast<bool>(out.writeErrors[i]), row.writeFails[i]) << "write " << i;
    }
    EXPECT_EQ(out.answer.Get("Content-Length"), row.declared);
    EXPECT_EQ(out.answer.Count("Transfer-Encoding"), 0);
    EXPECT_EQ(out.answer.body, row.body);
    EXPECT_EQ(out.closeAfter, row.closeAfter);
  }
}

// ---------------------------------------------------------------------------------------
// Header block integrity.

TEST(ResponseTest, LineBreaksInValueCannotSplitHeaderBlock) {
  // Tries CRLF, a lone LF, a lone CR and a whole blank line, since some readers take a lone break
  // as a line end. If the last value passed through unchanged, the block would end early and
  // "<html>" would land in the body.
  for (std::string value : {"a\r\nSet-Cookie: x=1", "a\nSet-Cookie: x=1", "a\rSet-Cookie: x=1",
                            "a\r\n\r\n<html>"}) {
    SCOPED_TRACE(testing::PrintToString(value));
    Request req = makeRequest("GET");
    Outcome out = serve(req, [&](Response& w, Outcome&) -> base::Task<void> {
      w.Header().Set("X-Evil", value);
      co_await w.Write("ok");
    });
    EXPECT_EQ(out.answer.Count("Set-Cookie"), 0);
    EXPECT_EQ(out.answer.Count("X-Evil"), 1);
    EXPECT_EQ(out.answer.body, "ok");
    // parseAnswer splits at CRLF only, so a lone CR or LF would stay inside one of these lines,
    // where the Count checks above do not see it.
    for (const auto& line : out.answer.lines) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << testing::PrintToString(line);
    }
  }
}

// Only the absence of the injected field is required. Dropping the bad field and rewriting its
// name would both pass.
TEST(ResponseTest, LineBreaksInNameCannotSplitHeaderBlock) {
  Request req = makeRequest("GET");
  Outcome out = serve(req, [&](Response& w, Outcome&) -> base::Task<void> {
    w.Header().Set("X-A\r\nSet-Cookie", "x=1");
    co_await w.Write("ok");
  });
  EXPECT_EQ(out.answer.Count("Set-Cookie"), 0) << testing::PrintToString(out.answer.head);
  EXPECT_EQ(out.answer.body, "ok");
}

// ---------------------------------------------------------------------------------------
// Files.

class TempFile {
 public:
  // The name is unlinked right away: the open descriptor keeps the content readable, and nothing
  // stays in /tmp when a test stops early. Any failure leaves fd_ at -1, which tests check before
  // use.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/meridian_response_testXXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    // A short write counts as a failure too, so a valid descriptor means that the whole content is
    // there.
    if (fd_ >= 0 && ::write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      ::close(fd_);
      // Keeps the destructor from closing the same descriptor a second time.
      fd_ = -1;
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor stays owned by this object and is closed with it, so callers must not close it
  // or keep it longer.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The slice starts away from the file's beginning so that a lost offset shows: 100 % 26 = 22, so
// it begins with 'w', while the file begins with 'a'.
TEST(ResponseTest, SendFileSendsHeaderBlockThenFileBytes) {
  const std::string content = pattern(5000);
  TempFile file(content);
  ASSERT_GE(file.fd(), 0);
  Request req = makeRequest("GET");
  FakeTransport transport;
  Outcome out = serve(req, transport, [&](Response& w, Outcome& o) -> base::Task<void> {
    w.Header().Set("Content-Length", "50");
    o.writeErrors.push_back(co_await w.SendFile(file.fd(), 100, 50));
  });
  EXPECT_FALSE(out.writeErrors.at(0));
  // An assertion that stops the test, because the lines below index the first two pieces.
  ASSERT_GE(transport.sends.size(), 2u);
  EXPECT_FALSE(transport.sends[0].file);
  EXPECT_TRUE(transport.sends[0].more) << "header block goes out with more bytes to follow";
  EXPECT_EQ(transport.sends[0].bytes, out.answer.head);
  EXPECT_TRUE(transport.sends[1].file);
  EXPECT_EQ(transport.sends[1].bytes, content.substr(100, 50));
  EXPECT_EQ(out.answer.body, content.substr(100, 50));
  EXPECT_EQ(out.answer.Get("Content-Length"), "50");
  EXPECT_FALSE(out.closeAfter);
}

// No length is declared and the total is unknown when the file starts, so the answer is chunked.
// The buffered "head:" has to come out ahead of the file bytes in the decoded body.
TEST(ResponseTest, SendFileWithoutLengthIsChunked) {
  const std::string content = pattern(5000);
  TempFile file(content);
  ASSERT_GE(file.fd(), 0);
  Request req = makeRequest("GET");
  FakeTransport transport;
  Outcome out = serve(req, transport, [&](Response& w, Outcome& o) -> base::Task<void> {
    o.writeErrors.push_back(co_await w.Write("head:"));
    o.writeErrors.push_back(co_await w.SendFile(file.fd(), 0, 5000));
  });
  for (const auto& ec : out.writeErrors) EXPECT_FALSE(ec);
  ASSERT_GE(transport.sends.size(), 2u);
  EXPECT_TRUE(transport.sends[0].more);
  EXPECT_EQ(out.answer.Get("Transfer-Encoding"), "chunked");
  auto decoded = decodeChunked(out.answer.body);
  ASSERT_TRUE(decoded.has_value()) << "bad chunk framing";
  EXPECT_EQ(*decoded, "head:" + content);
}

// A declared Content-Length bounds SendFile as it bounds Write: the excess is cut and
// reported, and a short body closes the connection.
TEST(ResponseTest, SendFileKeepsToDeclaredLength) {
  const std::string content = pattern(5000);
  TempFile file(content);
  ASSERT_GE(file.fd(), 0);
  struct Row {
    const char* name;
    const char* declared;
    std::vector<int64_t> lengths;  // consecutive SendFile calls from offset 0
    std::vector<bool> fails;
    size_t bodyBytes;
    bool closeAfter;
  };
  // In PastTheLength 4000 bytes are asked for and 3000 sent, with an error. In SecondCallPast the
  // second call has 3000 - 2000 = 1000 bytes of room and sends just those. In NothingLeft it has
  // none, so it adds nothing and still fails.
  const Row rows[] = {
      {"Exact", "3000", {3000}, {false}, 3000, false},
      {"PastTheLength", "3000", {4000}, {true}, 3000, false},
      {"SecondCallPast", "3000", {2000, 2000}, {false, true}, 3000, false},
      {"NothingLeft", "2000", {2000, 500}, {false, true}, 2000, false},
      {"Short", "3000", {1000}, {false}, 1000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = makeRequest("GET");
    FakeTransport transport;
    Outcome out = serve(req, transport, [&](Response& w, Outcome& o) -> base::Task<void> {
      w.Header().Set("Content-Length", row.declared);
      int64_t offset = 0;
      for (int64_t n : row.lengths) {
        o.writeErrors.push_back(co_await w.SendFile(file.fd(), offset, n));
        // Advances by the length asked for, not the length sent. The two differ only on a row's
        // last call, so no gap appears in the body.
        offset += n;
      }
    });
    ASSERT_EQ(out.writeErrors.size(), row.fails.size());
    for (size_t i = 0; i < row.fails.size(); ++i) {
      EXPECT_EQ(static_cast<bool>(out.writeErrors[i]), row.fails[i]) << "call " << i;
    }
    // Compares content as well as size, so a second call must continue exactly where the first one
    // ended.
    EXPECT_EQ(out.answer.body, content.substr(0, row.bodyBytes));
    EXPECT_EQ(out.closeAfter, row.closeAfter);
  }
}

// As with Write on HEAD, the call succeeds while the bytes are left out, and the declared length
// stays in the header block.
TEST(ResponseTest, SendFileOnHeadSendsNoFileBytes) {
  TempFile file(pattern(100));
  ASSERT_GE(file.fd(), 0);
  Request req = makeRequest("HEAD");
  FakeTransport transport;
  Outcome out = serve(req, transport, [&](Response& w, Outcome& o) -> base::Task<void> {
    w.Header().Set("Content-Length", "100");
    o.writeErrors.push_back(co_await w.SendFile(file.fd(), 0, 100));
  });
  EXPECT_FALSE(out.writeErrors.at(0));
  for (const auto& p : transport.sends) EXPECT_FALSE(p.file);
  EXPECT_EQ(out.answer.Get("Content-Length"), "100");
  EXPECT_EQ(out.answer.body, "");
}

// ---------------------------------------------------------------------------------------
// A client that went away.

TEST(ResponseTest, FailedSendFailsLaterWrites) {
  // Each write of 20000 bytes passes the buffer limit, so the broken pipe is met while the handler
  // runs and not first at Finish. The result of the first write is left open; what counts is that
  // the failure sticks, so that the second write and Finish both report it.
  Request req = makeRequest("GET");
  FakeTransport transport;
  transport.sendError = std::make_error_code(std::errc::broken_pipe);
  Outcome out = serve(req, transport, writePieces(pattern(40000), {20000, 20000}));
  // writePieces does not stop at an error, so both writes are attempted and recorded.
  ASSERT_EQ(out.writeErrors.size(), 2u);
  EXPECT_TRUE(out.writeErrors[1]);
  EXPECT_TRUE(out.finishError);
}

}  // namespace
}  // namespace httpserver
