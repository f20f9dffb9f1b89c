// Decoding of a chunked request body (RFC 9112 7.1), used to find where the body ends so
// it can be discarded and the next request read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace httpserver {

class ChunkedDecoder {
 public:
  enum class Status { kMore, kDone, kBad };

  /// Consumes bytes of the chunked body from `in`; `consumed` is how many were taken
  /// (on kDone the rest of `in` belongs to the next request). `payload` grows by the
  /// number of body bytes seen.
  Status Feed(std::string_view in, size_t& consumed, uint64_t& payload);

  /// Every byte of the chunked body taken so far: sizes, extensions, data, line ends and
  /// trailers, so a caller can bound what an unread body costs it.
  uint64_t BodyBytes() const { return bodyBytes_; }

 private:
  enum class State {
    kSize,             // hex digits
    kBeforeSemicolon,  // BWS, then ";" or the line end
    kSemicolonOnly,    // after BWS only more BWS or ";" may follow
    kBeforeExtName,    // BWS, then a token
    kExtName,
    kAfterExtName,    // "=", ";", BWS or the line end
    kBlankAfterName,  // after BWS only more BWS, "=" or ";"
    kBeforeExtValue,  // BWS, then a token or a quoted-string
    kExtToken,
    kExtQuoted,
    kExtQuotedPair,
    kSizeLF,
    kData,
    kDataCR,
    kDataLF,
    kTrailerStart,  // a field name, or CR of the empty line that ends the body
    kTrailerName,
    kTrailerValue,
    kTrailerLF,
    kEndLF,
  };
  /// One size line or trailer line may take at most this many bytes.
  static constexpr size_t kMaxLineBytes = 4096;

  Status step(char c);

  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  uint64_t bodyBytes_ = 0;
  size_t digits_ = 0;
  size_t lineBytes_ = 0;
};

}  // namespace httpserver
