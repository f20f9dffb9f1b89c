// A gzip stream writer: one gzip member (RFC 1952) over a raw DEFLATE stream, written into
// the body of a response.
#pragma once

#include "base/task.h"
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "httpserver/response_writer.h"

namespace utils {

class Deflater;

/// DEFLATE level for compressed answers (zlib's default).
inline constexpr int kDefaultCompressionLevel = 6;

class GzipStream {
 public:
  /// Compressed bytes are handed to `sink.Write`; the sink must outlive the stream.
  GzipStream(httpserver::ResponseWriter& sink, int level);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  /// Size of the pieces handed to the sink while the body is being written: compressed
  /// bytes go out only when this much has piled up, and the rest at Close.
  static constexpr size_t kOutputBufferBytes = 32 * 1024;

  /// Compresses `data`; the first call sends the member header, even for empty `data`.
  /// Returns the first error met so far, and then writes nothing. Throws std::bad_alloc
  /// when there is no memory for the compressor; the stream has then failed.
  base::Task<std::error_code> Write(std::string_view data);

  /// Whether a Write has come, so that the member has begun.
  bool Started() const { return headerWritten_; }

  /// Ends the member: header if none went out yet, the compressor's rest and the trailer.
  /// Returns the first error met, without writing more once there is one. Throws
  /// std::bad_alloc as Write does.
  base::Task<std::error_code> Close();

 private:
  base::Task<std::error_code> start();
  std::error_code fail(std::error_code ec);
  std::error_code giveUp(std::error_code ec);
  base::Task<std::error_code> emit(size_t bytes);
  base::Task<std::error_code> pump(int flush);

  httpserver::ResponseWriter& sink_;
  int level_;
  bool headerWritten_ = false;
  bool closed_ = false;
  std::error_code err_;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;  // uncompressed byte count, wrapping as ISIZE does
  Deflater* compressor_ = nullptr;  // from the start of the member to its end or failure
};

}  // namespace utils
