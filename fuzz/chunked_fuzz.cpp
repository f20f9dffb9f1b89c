// fuzz-flags: -max_len=1024
// The chunked body decoder, split at every point, and a round trip: a body encoded here
// from the input's bytes must decode to exactly its payload and end where it ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "httpserver/chunked.h"

namespace {

using fuzz::Check;
using httpserver::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

struct Outcome {
  Status status = Status::kMore;
  size_t consumed = 0;  // bytes taken in all
  uint64_t payload = 0;
};

// Feeds `body` in pieces cut at `cuts` (ascending), the way reads would deliver it.
Outcome decodeInPieces(std::string_view body, const std::vector<size_t>& cuts) {
  ChunkedDecoder decoder;
  Outcome out;
  size_t from = 0;
  auto feed = [&](size_t to) {
    size_t n = 0;
    out.status = decoder.Feed(body.substr(from, to - from), n, out.payload);
    Check(n <= to - from, "decoder consumed past its input");
    if (out.status == Status::kMore) Check(n == to - from, "need-more without taking every byte");
    out.consumed += n;
    from = to;
  };
  for (size_t cut : cuts) {
    if (cut <= from || cut >= body.size()) continue;
    feed(cut);
    if (out.status != Status::kMore) return out;
  }
  feed(body.size());
  return out;
}

void checkSame(const Outcome& a, const Outcome& b) {
  Check(a.status == b.status, "split and whole decoding disagree on the outcome");
  if (a.status == Status::kBad) return;
  Check(a.payload == b.payload, "split and whole decoding disagree on the payload");
  Check(a.consumed == b.consumed, "split and whole decoding end in different places");
}

// Feeds `body` whole, then cut once at every point, then one byte at a time.
Outcome checkEverySplit(std::string_view body) {
  const Outcome whole = decodeInPieces(body, {});
  Check(whole.consumed <= body.size(), "consumed more than the body");
  if (whole.status != Status::kBad) Check(whole.payload <= whole.consumed, "payload above bytes");
  for (size_t k = 1; k < body.size(); ++k) checkSame(decodeInPieces(body, {k}), whole);
  std::vector<size_t> every;
  for (size_t k = 1; k < body.size(); ++k) every.push_back(k);
  checkSame(decodeInPieces(body, every), whole);
  return whole;
}

// A well-formed chunked body whose chunk sizes, extensions and trailers come from the
// input; returns it with its payload length.
std::string encode(fuzz::Bytes& in, uint64_t& payload) {
  static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
  std::string body;
  payload = 0;
  for (int chunks = in.Byte() % 6; chunks > 0; --chunks) {
    std::string_view data = in.Take(1 + in.Byte() % 200);
    if (data.empty()) break;
    const uint8_t style = in.Byte();
    std::string size;
    for (uint64_t n = data.size(); n > 0; n >>= 4) {
      size.insert(size.begin(), kHex[(n & 15) + (style & 16)]);
    }
    body.append(style & 3, '0').append(size);  // leading zeros are allowed
    if (style & 4) body.append(";ext=\"v\"");
    if (style & 8) body.append(";name; other = token");  // RFC 9112 7.1.1 BWS forms
    body.append("\r\n").append(data).append("\r\n");
    payload += data.size();
  }
  body.append("0\r\n");
  if (in.Byte() & 1) body.append("Trailer-Field: value\r\n");
  body.append("\r\n");
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkEverySplit(in);

  fuzz::Bytes bytes(data, size);
  uint64_t payload = 0;
  std::string body = encode(bytes, payload);
  const std::string_view next = "GET / HTTP/1.1\r\n";  // the next request on the connection
  std::string stream = body + std::string(next);
  const Outcome got = checkEverySplit(stream);
  Check(got.status == Status::kDone, "a well-formed body does not decode");
  Check(got.payload == payload, "decoded payload length differs from the encoded one");
  Check(got.consumed == body.size(), "decoding does not end where the body ends");
  return 0;
}
