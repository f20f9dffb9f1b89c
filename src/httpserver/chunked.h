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

 private:
  enum class State { kSize, kExtension, kSizeLF, kData, kDataCR, kDataLF, kTrailer, kTrailerLF };
  static constexpr size_t kMaxLineBytes = 4096;
  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  size_t digits_ = 0;
  size_t lineBytes_ = 0;
  bool trailerLineEmpty_ = true;
};

}  // namespace httpserver
