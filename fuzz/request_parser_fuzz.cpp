// fuzz-flags: -max_len=2048
// The request head parser, fed the whole input and every prefix of it, as a connection
// feeds it while bytes trickle in. A prefix is either "need more" or already the final
// answer, and the answer never depends on bytes after the head.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../tests/support/request_fields.h"
#include "check.h"
#include "httpserver/parser.h"
#include "httpserver/request.h"

namespace {

using fuzz::Check;
using httpserver::HeadError;
using httpserver::HeadResult;
using httpserver::Request;

// A non-empty view handed out by the parser must lie inside the head it parsed.
bool inside(std::string_view v, std::string_view head) {
  if (v.empty()) return true;
  return v.data() >= head.data() && v.data() + v.size() <= head.data() + head.size();
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

void checkComplete(std::string_view in, const HeadResult& res, const Request& r) {
  Check(res.error == HeadError::kNone, "complete head carries an error");
  Check(res.headBytes > 0 && res.headBytes <= in.size(), "headBytes outside the input");
  const std::string_view head = in.substr(0, res.headBytes);
  Check(head.ends_with("\n\n") || head.ends_with("\n\r\n"), "head does not end in a blank line");
  for (std::string_view v : {r.method, r.target, r.scheme, r.urlHost, r.rawPath, r.rawQuery, r.host}) {
    Check(inside(v, head), "request view outside the head");
  }
  Check(!r.method.empty() && !r.target.empty(), "empty method or target");
  Check(r.protoMajor == 1 || (r.protoMajor == 2 && r.method == "PRI"), "version not 1.x");
  Check(r.contentLength >= -1, "negative content length");
  for (const auto& f : r.fields) {
    Check(inside(f.name, head) && inside(f.value, head), "field view outside the head");
    Check(!f.name.empty(), "empty field name");
    for (unsigned char c : f.value) Check(!isControl(c), "control byte in a field value");
  }
  if (r.AtLeast(1, 1) && r.method != "CONNECT" && r.protoMajor == 1) {
    Check(testing_support::HasField(r, "Host"), "HTTP/1.1 request without Host accepted");
  }
  (void)r.RequestURI();
}

void checkBad(const HeadResult& res) {
  Check(res.error != HeadError::kNone, "bad head without an error");
  std::string_view answer = httpserver::RawErrorAnswer(res.error);
  Check(answer.starts_with("HTTP/1.1 ") && answer.find("\r\n\r\n") != std::string_view::npos,
        "raw answer is not an answer");
  Check(answer.find("\r\nConnection: close\r\n") != std::string_view::npos,
        "raw answer does not close");
}

bool sameFields(const Request& a, const Request& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) {
      return false;
    }
  }
  return a.method == b.method && a.target == b.target && a.path == b.path &&
         a.rawQuery == b.rawQuery && a.host == b.host && a.protoMajor == b.protoMajor &&
         a.protoMinor == b.protoMinor && a.contentLength == b.contentLength &&
         a.expectContinue == b.expectContinue && a.closeRequested == b.closeRequested &&
         a.keepAliveRequested == b.keepAliveRequested;
}

bool sameResult(const HeadResult& a, const HeadResult& b) {
  return a.status == b.status && a.error == b.error && a.headBytes == b.headBytes &&
         a.expectationFailed == b.expectationFailed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Request whole;
  const HeadResult res = httpserver::ParseRequestHead(in, whole);
  switch (res.status) {
    case HeadResult::Status::kComplete:
      checkComplete(in, res, whole);
      break;
    case HeadResult::Status::kBad:
      checkBad(res);
      break;
    case HeadResult::Status::kNeedMore: {
      Check(res.error == HeadError::kNone && res.headBytes == 0, "need-more with a result");
      size_t lead = 0;
      while (lead < size && (in[lead] == '\r' || in[lead] == '\n')) ++lead;
      Check(size - lead <= httpserver::kMaxHeaderBytes, "need-more past the head limit");
      break;
    }
  }

  // Split at every point: the bytes so far are "need more" until the head is whole, and
  // from then on the same answer as for the whole input.
  bool decided = false;
  for (size_t k = 0; k < size; ++k) {
    Request part;
    const HeadResult got = httpserver::ParseRequestHead(in.substr(0, k), part);
    if (got.status == HeadResult::Status::kNeedMore) {
      Check(!decided, "need-more after the head was already decided");
      continue;
    }
    decided = true;
    Check(sameResult(got, res), "a prefix decides differently from the whole input");
    if (got.status == HeadResult::Status::kComplete) {
      Check(sameFields(part, whole), "a prefix parses to a different request");
    }
  }
  return 0;
}
