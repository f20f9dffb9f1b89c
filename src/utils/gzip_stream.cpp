#include "utils/gzip_stream.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "utils/gzip_member.h"

namespace utils {
namespace {

// One member per answer: the header of gzip_member.h, a raw DEFLATE stream (RFC 1951)
// and the trailer with the CRC-32 and size of the input.

// Negative window bits make zlib write bare DEFLATE: the gzip framing is ours.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;

std::error_code zlibError(int rc) {
  switch (rc) {
    case Z_MEM_ERROR:
      return std::make_error_code(std::errc::not_enough_memory);
    case Z_STREAM_ERROR:
      return std::make_error_code(std::errc::invalid_argument);
    default:
      return std::make_error_code(std::errc::io_error);
  }
}

}  // namespace

// Lives on the heap because zlib keeps a pointer back to the z_stream, so it must not
// move; it also lets a finished or failed stream give its memory back at once.
struct GzipStream::Compressor {
  z_stream z{};
  bool initialized = false;
  std::array<unsigned char, kOutputBufferBytes> out;

  ~Compressor() {
    if (initialized) deflateEnd(&z);
  }
  size_t pending() const { return kOutputBufferBytes - z.avail_out; }
};

GzipStream::GzipStream(httpserver::ResponseWriter& sink, int level) : sink_(sink), level_(level) {}

GzipStream::~GzipStream() = default;

// The compressor itself failed, not the sink: the member can never be ended, so the
// answer is given up rather than left to look whole.
void GzipStream::fail(std::error_code error) {
  err_ = error;
  compressor_.reset();
  sink_.Abort();
}

base::Task<std::error_code> GzipStream::start() {
  headerWritten_ = true;
  auto c = std::make_unique<Compressor>();
  int rc = deflateInit2(&c->z, level_, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    fail(zlibError(rc));
    co_return err_;
  }
  c->initialized = true;
  c->z.next_out = c->out.data();
  c->z.avail_out = static_cast<uInt>(c->out.size());
  compressor_ = std::move(c);
  auto header =
      std::string_view(reinterpret_cast<const char*>(kGzipMemberHeader.data()), kGzipMemberHeader.size());
  if (auto ec = co_await sink_.Write(header)) {
    err_ = ec;
    compressor_.reset();
  }
  co_return err_;
}

base::Task<std::error_code> GzipStream::emit(size_t bytes) {
  Compressor& c = *compressor_;
  auto piece = std::string_view(reinterpret_cast<const char*>(c.out.data()), bytes);
  if (auto ec = co_await sink_.Write(piece)) {
    err_ = ec;
    compressor_.reset();
    co_return err_;
  }
  c.z.next_out = c.out.data();
  c.z.avail_out = static_cast<uInt>(c.out.size());
  co_return std::error_code{};
}

base::Task<std::error_code> GzipStream::Write(std::string_view data) {
  if (err_) co_return err_;
  if (closed_) co_return std::make_error_code(std::errc::bad_file_descriptor);
  if (!headerWritten_) {
    if (auto ec = co_await start()) co_return ec;
  }
  auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  crc_ = static_cast<uint32_t>(crc32_z(crc_, bytes, data.size()));
  size_ += static_cast<uint32_t>(data.size());

  size_t left = data.size();
  while (left > 0) {
    auto piece = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    compressor_->z.next_in = bytes;
    compressor_->z.avail_in = piece;
    if (auto ec = co_await pump(Z_NO_FLUSH)) co_return ec;
    bytes += piece;
    left -= piece;
  }
  co_return std::error_code{};
}

// Runs the compressor over its input, handing the output on whenever the buffer fills:
// until the input is used up, or with Z_FINISH until the DEFLATE stream has ended.
base::Task<std::error_code> GzipStream::pump(int flush) {
  z_stream& z = compressor_->z;
  for (;;) {
    if (flush == Z_NO_FLUSH && z.avail_in == 0) co_return std::error_code{};
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_END) co_return std::error_code{};
    if (rc != Z_OK) {
      fail(zlibError(rc));
      co_return err_;
    }
    if (z.avail_out == 0) {
      if (auto ec = co_await emit(kOutputBufferBytes)) co_return ec;
    }
  }
}

base::Task<std::error_code> GzipStream::Close() {
  if (closed_) co_return err_;
  closed_ = true;
  if (err_) co_return err_;
  if (!headerWritten_) {
    if (auto ec = co_await start()) co_return ec;
  }
  z_stream& z = compressor_->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  if (auto ec = co_await pump(Z_FINISH)) co_return ec;
  if (z.avail_out < kGzipTrailerBytes) {
    if (auto ec = co_await emit(compressor_->pending())) co_return ec;
  }
  PutLittleEndian32(z.next_out, crc_);
  PutLittleEndian32(z.next_out + 4, size_);
  z.next_out += kGzipTrailerBytes;
  z.avail_out -= kGzipTrailerBytes;
  if (auto ec = co_await emit(compressor_->pending())) co_return ec;
  compressor_.reset();
  co_return std::error_code{};
}

}  // namespace utils
