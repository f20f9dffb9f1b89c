#include "httpserver/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/event_loop_probe.h"
#include "support/memory_io.h"

// From header_test.cpp, whose allocator this test binary uses: the number of heap
// allocations on this thread before one fails with std::bad_alloc (-1: none fails).
namespace testing_support {
extern thread_local long allocationsBeforeFailure;
}  // namespace testing_support

namespace httpserver {
namespace {

using testing_support::MemoryIo;

// Answers every request with its method, path and a body of the length the query asks.
class EchoHandler final : public Handler {
 public:
  base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    size_t length = r.rawQuery.empty() ? 0 : std::stoul(std::string(r.rawQuery));
    std::string body = std::string(r.method) + " " + r.path + "\n";
    co_await w.Write(body);
    std::string chunk(4096, 'x');
    while (length > 0) {
      size_t n = std::min(length, chunk.size());
      if (co_await w.Write(std::string_view(chunk).substr(0, n))) co_return;
      length -= n;
    }
  }
};

std::string withoutDate(std::string s) {
  static const std::regex date("Date: [^\r]*\r\n");
  return std::regex_replace(s, date, "Date: *\r\n");
}

struct Outcome {
  std::string output;
  bool closed;
  bool operator==(const Outcome&) const = default;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Feeds `pieces` one after another, each followed by a readiness event, then the end
  // of the stream, and runs the loop until nothing is pending.
  Outcome feed(const std::vector<std::string>& pieces) {
    MemoryIo io;
    EventLoop loop;
    ConnectionContext context{loop, io, handler_};
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    auto* c = new Connection(context, 7, peer);
    c->Start();
    for (const std::string& p : pieces) {
      if (io.closed) break;  // what comes after a close is never read
      io.input += p;
      c->OnEvents(EPOLLIN);
      settle(loop);
    }
    if (!io.closed) {
      io.eof = true;
      c->OnEvents(EPOLLIN | EPOLLRDHUP);
      settle(loop);
    }
    // Lingering ends with its timer.
    while (!io.closed && !EventLoopProbe::Idle(loop)) {
      EventLoopProbe::ExpireTimers(loop);
      settle(loop);
    }
    EXPECT_TRUE(io.closed);
    EXPECT_EQ(io.misuse, 0);
    return {withoutDate(io.output), io.shutDown};
  }

  static void settle(EventLoop& loop) {
    for (int i = 0; i < 10000 && !EventLoopProbe::Idle(loop); ++i) {
      if (!loop.HasDeferred()) break;
      loop.RunPending();
    }
  }

  EchoHandler handler_;
};

struct SplitCase {
  const char* name;
  std::string input;
  std::string expectPrefix;  // the answer starts like this
};

const SplitCase kSplitCases[] = {
    {"KeepAliveGet", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"Pipelined", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\n"},
    {"Http10Close", "GET /a HTTP/1.0\r\n\r\nGET /never HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
    {"BodyThenNext",
     "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /n HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\n"},
    {"ChunkedThenNext",
     "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 200 OK\r\n"},
    {"LeadingEmptyLines", "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"ChunkedAnswer", "GET /big?3000 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    {"TlsHello", "\x16\x03\x01\x02\xfc\x01\x03\x03", "HTTP/1.1 400 Bad Request\r\n"},
    {"MissingHost", "GET /a HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
    {"BadChunkSize",
     "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"
     "GET /never HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 400 Bad Request\r\n"},
    {"ExpectationFailed", "GET /a HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n",
     "HTTP/1.1 417 Expectation Failed\r\n"},
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTest : public ConnectionTest, public ::testing::WithParamInterface<SplitCase> {};

// However the bytes arrive, the connection sends the same answers and ends the same way.
TEST_P(SplitTest, SameAnswersAtEverySplitPoint) {
  const SplitCase& c = GetParam();
  Outcome whole = feed({c.input});
  ASSERT_EQ(whole.output.substr(0, c.expectPrefix.size()), c.expectPrefix) << whole.output;
  EXPECT_EQ(whole.output.find("/never"), std::string::npos) << "answered after a close";
  for (size_t at = 1; at < c.input.size(); ++at) {
    Outcome split = feed({c.input.substr(0, at), c.input.substr(at)});
    ASSERT_EQ(split, whole) << "split at " << at;
  }
  std::vector<std::string> bytes;
  for (char ch : c.input) bytes.emplace_back(1, ch);
  EXPECT_EQ(feed(bytes), whole) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Table, SplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Part of a head and the end of the stream arrive before the first read, with one edge
// for both: the read that takes the bytes must not be taken for the socket running dry.
TEST_F(ConnectionTest, EndOfStreamBehindAPartialHeadCloses) {
  for (std::string input : {"GET /second HTTP/1.1\r\nHos", "", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc"}) {
    SCOPED_TRACE(input);
    MemoryIo io;
    EventLoop loop;
    ConnectionContext context{loop, io, handler_};
    auto* c = new Connection(context, 7, sockaddr_in6{});
    io.input = input;
    io.eof = true;
    c->OnEvents(EPOLLIN | EPOLLOUT | EPOLLRDHUP);
    settle(loop);
    EventLoopProbe::ExpireTimers(loop);  // a refused body lingers first
    EXPECT_TRUE(io.closed);
    if (!io.closed) {
      c->OnEvents(EPOLLIN | EPOLLRDHUP);  // let it go rather than leak it
    }
  }
}

TEST_F(ConnectionTest, PipelinedAnswersComeInOrder) {
  Outcome o = feed({"GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /4 HTTP/1.1\r\n"});
  size_t a = o.output.find("GET /1\n"), b = o.output.find("GET /2\n"), c = o.output.find("GET /3\n");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(o.output.find("/4"), std::string::npos);
}

// A client that reads slowly keeps its answer waiting, not the worker: the connection
// parks until the socket has room again and then goes on where it stopped.
TEST_F(ConnectionTest, SlowReaderIsResumedWhenWritable) {
  MemoryIo io;
  io.sendRoom = 1000;
  EventLoop loop;
  ConnectionContext context{loop, io, handler_};
  auto* c = new Connection(context, 7, sockaddr_in6{});
  io.input = "GET /big?20000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  c->Start();
  settle(loop);  // a descheduled thread may have spent the turn's time before writing
  EXPECT_EQ(io.output.size(), 1000u);
  int rounds = 0;
  while (!io.closed && rounds++ < 1000) {
    io.taken = io.output.size();  // the client reads everything sent so far
    c->OnEvents(EPOLLOUT);
    settle(loop);
  }
  ASSERT_TRUE(io.closed);
  EXPECT_GE(rounds, 20);  // 20,000 body bytes through a 1,000-byte window
  EXPECT_NE(io.output.find("0\r\n\r\n"), std::string::npos);
}

// A connection whose writes never block still hands the worker on after its slice.
TEST_F(ConnectionTest, LongAnswerYieldsAfterItsSlice) {
  MemoryIo io;
  EventLoop loop;
  ConnectionContext context{loop, io, handler_};
  auto* c = new Connection(context, 7, sockaddr_in6{});
  io.input = "GET /big?2000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  c->Start();
  EXPECT_FALSE(io.closed);
  EXPECT_TRUE(loop.HasDeferred());
  EXPECT_LT(io.output.size(), static_cast<size_t>(2 * kSliceBytes));
  int turns = 0;
  while (!io.closed && turns++ < 1000) loop.RunPending();
  ASSERT_TRUE(io.closed);
  EXPECT_GE(turns, 2000000 / kSliceBytes / 2);
}

// Throws what is not a std::exception.
class ThrowingHandler final : public Handler {
 public:
  base::Task<void> ServeHTTP(ResponseWriter& w, Request&) override {
    co_await w.Write("partial");
    throw 42;
  }
};

// Whatever a handler throws ends its connection only.
TEST(ConnectionFailureTest, AnyThrowFromTheHandlerEndsTheConnection) {
  MemoryIo io;
  EventLoop loop;
  ThrowingHandler handler;
  ConnectionContext context{loop, io, handler};
  io.input = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  auto* c = new Connection(context, 7, sockaddr_in6{});
  EXPECT_NO_THROW(c->Start());
  EXPECT_TRUE(io.closed);
  EXPECT_EQ(io.output, "");
}

// Running out of memory at any allocation of a connection's start (its busy state, the
// peer's text, the task, the request) ends that connection only, and never with half an
// answer that claims to be whole.
TEST(ConnectionFailureTest, NoMemoryAtAnyStepEndsTheConnectionOnly) {
  EchoHandler handler;
  int answered = 0;
  for (long failAt = 0; failAt < 64; ++failAt) {
    SCOPED_TRACE(failAt);
    MemoryIo io;
    EventLoop loop;
    ConnectionContext context{loop, io, handler};
    io.input = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto* c = new Connection(context, 7, sockaddr_in6{});
    testing_support::allocationsBeforeFailure = failAt;
    EXPECT_NO_THROW(c->Start());
    testing_support::allocationsBeforeFailure = -1;
    for (int i = 0; i < 100 && !io.closed && loop.HasDeferred(); ++i) loop.RunPending();
    if (!io.closed) {
      io.eof = true;
      c->OnEvents(EPOLLIN | EPOLLRDHUP);
    }
    EXPECT_TRUE(io.closed);
    EXPECT_EQ(io.misuse, 0);
    if (io.output.find("\r\n\r\nGET /a\n") != std::string::npos) ++answered;
  }
  // Past the allocations a request needs, it is answered.
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace httpserver
