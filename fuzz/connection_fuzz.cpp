// libFuzzer target: the whole connection state machine over a socket in memory. Any
// bytes come in, in pieces cut at points taken from the input, followed by the end of
// the stream; the client may read slowly. Nothing may crash, the connection must be
// closed at the end, and the bytes sent must be a run of well-framed answers, one per
// request the handler served, where a raw error answer or an answer that closes the
// connection is the last thing sent.
//
// Input: the last bytes (read by FuzzedDataProvider from the end) choose the cuts, the
// send room and a repeat count; the rest is the byte stream.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/event_loop_probe.h"
#include "../tests/support/memory_io.h"
#include "base/task.h"
#include "fuzz_support.h"
#include "httpserver/connection.h"
#include "httpserver/event_loop.h"
#include "httpserver/header.h"
#include "httpserver/parser.h"

namespace {

using namespace httpserver;
using fuzz::Check;

constexpr size_t kMaxPieces = 16;
constexpr size_t kMaxRepeat = 300;  // stretches the stream towards the head limit
constexpr size_t kMaxAnswerBody = 70000;
constexpr int kMaxRounds = 100000;

using testing_support::MemoryIo;

// What the handler was asked and what it answered, in order.
struct Served {
  std::string method;
  int major = 1;
  int minor = 1;
  int status = 200;
  std::string body;
};

// Answers with its method and path, and as many more bytes as the query's digits say;
// a path beginning "/204" or "/304" answers with that status, "/close" asks to close.
class EchoHandler final : public Handler {
 public:
  base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    Served s;
    s.method = std::string(r.method);
    s.major = r.protoMajor;
    s.minor = r.protoMinor;
    size_t extra = 0;
    for (char c : r.rawQuery) {
      if (c < '0' || c > '9') break;
      extra = std::min(extra * 10 + static_cast<size_t>(c - '0'), kMaxAnswerBody);
    }
    if (r.path.starts_with("/204")) s.status = 204;
    if (r.path.starts_with("/304")) s.status = 304;
    if (r.path.starts_with("/close")) w.Header().Set("Connection", "close");
    if (s.status != 200) w.WriteHeader(s.status);
    if (s.status == 200) {
      s.body = s.method + " " + r.path + "\n";
      s.body.append(extra, 'x');
    }
    served.push_back(s);
    std::string_view body = s.body;
    while (!body.empty()) {
      size_t n = std::min<size_t>(body.size(), 4096);
      if (co_await w.Write(body.substr(0, n))) co_return;
      body.remove_prefix(n);
    }
  }
  std::vector<Served> served;
};

bool isRawAnswer(std::string_view s, std::string_view& answer) {
  for (int e = static_cast<int>(HeadError::kTooLarge);
       e <= static_cast<int>(HeadError::kBadRequest); ++e) {
    answer = RawErrorAnswer(static_cast<HeadError>(e));
    if (s.starts_with(answer)) return true;
  }
  return false;
}

// Takes the output apart answer by answer against what the handler served.
void checkOutput(std::string_view out, const std::vector<Served>& served) {
  size_t next = 0;
  while (!out.empty()) {
    std::string_view raw;
    if (isRawAnswer(out, raw)) {
      Check(out.size() == raw.size(), "bytes after a raw error answer");
      break;
    }
    Check(out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "),
          "answer without a status line");
    size_t end = out.find("\r\n\r\n");
    Check(end != std::string_view::npos, "header block does not end");
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    Check(head.size() >= 14, "status line too short");
    const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    const int minor = head[7] - '0';
    std::optional<int64_t> length;
    bool chunked = false, close = false, keepAlive = false;
    size_t eol = head.find("\r\n");
    for (head.remove_prefix(eol + 2); !head.empty(); head.remove_prefix(eol + 2)) {
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(": ");
      Check(colon != std::string_view::npos && IsToken(line.substr(0, colon)), "bad header line");
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "Content-Length") {
        Check(!length, "two Content-Length fields");
        int64_t v = 0;
        for (char c : value) {
          Check(c >= '0' && c <= '9', "Content-Length is no decimal");
          v = v * 10 + (c - '0');
        }
        length = v;
      }
      if (name == "Transfer-Encoding") chunked = value == "chunked";
      if (name == "Connection") {
        close |= EqualFold(value, "close");
        keepAlive |= EqualFold(value, "keep-alive");
      }
    }
    Check(!(length && chunked), "both Content-Length and chunked");

    if (status == 417) {
      // Refused before the handler: empty body, and the connection closes.
      Check((close || minor == 0) && (!length || *length == 0) && !chunked, "417 framed wrongly");
      Check(out.empty(), "bytes after the 417 answer");
      break;
    }
    Check(next < served.size(), "more answers than requests served");
    const Served& s = served[next++];
    Check(status == s.status, "status differs from the handler's");
    Check(minor == ((s.major > 1 || s.minor >= 1) ? 1 : 0),
          "status line version differs from the request's");
    const bool bodyless = s.method == "HEAD" || s.status != 200;
    std::string body;
    if (bodyless) {
      Check(!chunked, "chunked framing for an answer without body");
    } else if (chunked) {
      Check(minor == 1, "chunked to an HTTP/1.0 client");
      auto decoded = fuzz::DecodeChunked(out);
      Check(decoded.has_value(), "broken chunked framing");
      body = *decoded;
    } else if (length) {
      Check(out.size() >= static_cast<size_t>(*length), "body shorter than Content-Length");
      body = out.substr(0, *length);
      out.remove_prefix(*length);
    } else {
      body = out;
      out = {};
      close = true;  // ended by the close
    }
    if (!bodyless) Check(body == s.body, "body differs from what the handler wrote");
    if (minor == 0 && !keepAlive) close = true;
    if (close) {
      Check(out.empty(), "an answer after one that closes the connection");
      break;
    }
  }
  Check(next == served.size(), "a request served without its answer on the wire");
}

void settle(EventLoop& loop, MemoryIo& io, Connection* c) {
  for (int i = 0; i < kMaxRounds && !io.closed; ++i) {
    if (io.sendRoom >= 0 && io.taken != io.output.size()) {
      io.taken = io.output.size();  // the client reads what has come
      c->OnEvents(EPOLLOUT);
      continue;
    }
    if (!loop.HasDeferred()) return;
    loop.RunPending();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t cuts = in.ConsumeIntegralInRange<size_t>(0, kMaxPieces - 1);
  std::vector<size_t> points;
  for (size_t i = 0; i < cuts; ++i) points.push_back(in.ConsumeIntegral<uint16_t>());
  const int64_t room = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(1, 5000) : -1;
  const size_t repeat = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, kMaxRepeat) : 1;
  std::string stream = in.ConsumeRemainingBytesAsString();
  if (repeat > 1 && !stream.empty()) {
    // The first line again and again: long heads, many pipelined requests.
    size_t nl = stream.find('\n');
    std::string first = stream.substr(0, nl == std::string::npos ? stream.size() : nl + 1);
    std::string rest = stream.substr(first.size());
    stream.clear();
    for (size_t i = 0; i < repeat; ++i) stream += first;
    stream += rest;
  }
  for (size_t& p : points) p = stream.empty() ? 0 : p % (stream.size() + 1);
  std::sort(points.begin(), points.end());
  points.push_back(stream.size());

  MemoryIo io;
  io.sendRoom = room;
  fuzz::ShownText() = &io.output;
  EventLoop loop;
  EchoHandler handler;
  ConnectionContext context{loop, io, handler};
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  auto* c = new Connection(context, 7, peer);
  c->Start();
  settle(loop, io, c);
  size_t from = 0;
  for (size_t to : points) {
    if (io.closed) break;
    if (to <= from) continue;
    io.input.append(stream, from, to - from);
    from = to;
    c->OnEvents(EPOLLIN);
    settle(loop, io, c);
  }
  if (!io.closed) {
    io.eof = true;
    c->OnEvents(EPOLLIN | EPOLLRDHUP);
    settle(loop, io, c);
  }
  // Lingering ends with its timer.
  for (int i = 0; i < 100 && !io.closed; ++i) {
    EventLoopProbe::ExpireTimers(loop);
    settle(loop, io, c);
  }
  Check(io.closed, "the connection is still open at the end of the stream");
  Check(io.misuse == 0, "the socket was used after its close");
  Check(EventLoopProbe::Idle(loop), "work left in the loop after the close");
  checkOutput(io.output, handler.served);
  fuzz::ShownText() = nullptr;
  return 0;
}
