// libFuzzer target: arbitrary bytes into the request head parser and, for a complete
// head announcing a chunked body, the bytes after the head into the chunked decoder.
// Any broken invariant aborts, so the fuzzer reports it with the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "httpserver/chunked.h"
#include "httpserver/parser.h"
#include "httpserver/request.h"

namespace {

using httpserver::ChunkedDecoder;
using httpserver::HeadError;
using httpserver::HeadResult;
using httpserver::Request;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A non-empty view handed out by the parser must lie inside the head it parsed.
bool inside(std::string_view v, std::string_view head) {
  if (v.empty()) return true;
  return v.data() >= head.data() && v.data() + v.size() <= head.data() + head.size();
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

void checkComplete(std::string_view in, const HeadResult& res, const Request& r) {
  check(res.error == HeadError::kNone, "complete head carries an error");
  check(res.headBytes > 0 && res.headBytes <= in.size(), "headBytes outside the input");
  const std::string_view head = in.substr(0, res.headBytes);
  check(head.ends_with("\n\n") || head.ends_with("\n\r\n"), "head does not end in a blank line");
  for (std::string_view v : {r.method, r.target, r.scheme, r.urlHost, r.rawPath, r.rawQuery, r.host}) {
    check(inside(v, head), "request view outside the head");
  }
  check(!r.method.empty() && !r.target.empty(), "empty method or target");
  check(r.protoMajor == 1 || (r.protoMajor == 2 && r.method == "PRI"), "version not 1.x");
  check(r.contentLength >= -1, "negative content length");
  for (const auto& f : r.fields) {
    check(inside(f.name, head) && inside(f.value, head), "field view outside the head");
    check(!f.name.empty(), "empty field name");
    for (unsigned char c : f.value) check(!isControl(c), "control byte in a field value");
  }
  // The head alone parses to the same result: nothing after it was looked at.
  Request again;
  HeadResult alone = httpserver::ParseRequestHead(head, again);
  check(alone.status == HeadResult::Status::kComplete && alone.headBytes == res.headBytes,
        "head parses differently without the bytes after it");
  (void)r.RequestURI();
}

// Decodes the body whole and byte by byte; both must agree.
void checkChunkedBody(std::string_view body) {
  ChunkedDecoder whole;
  size_t consumed = 0;
  uint64_t payload = 0;
  const ChunkedDecoder::Status s = whole.Feed(body, consumed, payload);
  check(consumed <= body.size(), "chunked decoder consumed past its input");
  if (s != ChunkedDecoder::Status::kBad) check(payload <= consumed, "more payload than bytes consumed");

  ChunkedDecoder bytewise;
  uint64_t payload2 = 0;
  size_t used = 0;
  ChunkedDecoder::Status s2 = ChunkedDecoder::Status::kMore;
  while (used < body.size() && s2 == ChunkedDecoder::Status::kMore) {
    size_t n = 0;
    s2 = bytewise.Feed(body.substr(used, 1), n, payload2);
    check(n <= 1, "bytewise decoder consumed past its input");
    used += n;
    if (s2 == ChunkedDecoder::Status::kMore) check(n == 1, "kMore without taking the byte");
  }
  check(s == s2, "whole and bytewise decoding disagree on the outcome");
  if (s != ChunkedDecoder::Status::kBad) {
    check(payload == payload2, "whole and bytewise decoding disagree on the payload");
  }
  if (s == ChunkedDecoder::Status::kDone) check(consumed == used, "different body ends");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Request r;
  const HeadResult res = httpserver::ParseRequestHead(in, r);
  switch (res.status) {
    case HeadResult::Status::kComplete:
      checkComplete(in, res, r);
      if (r.contentLength == -1) checkChunkedBody(in.substr(res.headBytes));
      break;
    case HeadResult::Status::kBad: {
      check(res.error != HeadError::kNone, "bad head without an error");
      std::string_view answer = httpserver::RawErrorAnswer(res.error);
      check(answer.starts_with("HTTP/1.1 ") && answer.find("\r\n\r\n") != std::string_view::npos,
            "raw answer is not an answer");
      break;
    }
    case HeadResult::Status::kNeedMore: {
      check(res.error == HeadError::kNone && res.headBytes == 0, "need-more with a result");
      size_t lead = 0;
      while (lead < size && (in[lead] == '\r' || in[lead] == '\n')) ++lead;
      check(size - lead <= httpserver::kMaxHeaderBytes, "need-more past the head limit");
      break;
    }
  }
  // Any input is also a chunked body on its own.
  checkChunkedBody(in);
  return 0;
}
