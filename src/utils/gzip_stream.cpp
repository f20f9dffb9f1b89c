#include "utils/gzip_stream.h"

#include <algorithm>
#include <limits>
#include <new>

#include "utils/deflater.h"
#include "utils/gzip_member.h"

namespace utils {
namespace {

// One member per answer: the header of gzip_member.h, a raw DEFLATE stream (RFC 1951)
// and the trailer with the CRC-32 and size of the input.

static_assert(GzipStream::kOutputBufferBytes == Deflater::kOutputBytes);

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

GzipStream::GzipStream(httpserver::ResponseWriter& sink, int level) : sink_(sink), level_(level) {}

GzipStream::~GzipStream() { Deflater::Release(compressor_); }

// Keeps the first error and gives the compressor back: a failed stream writes no more.
std::error_code GzipStream::fail(std::error_code ec) {
  err_ = ec;
  Deflater::Release(std::exchange(compressor_, nullptr));
  return err_;
}

// The compressor itself failed, not the sink: the member can never be ended, so the
// answer is given up rather than left to look whole.
std::error_code GzipStream::giveUp(std::error_code ec) {
  fail(ec);
  sink_.Abort();
  return err_;
}

base::Task<std::error_code> GzipStream::start() {
  headerWritten_ = true;
  int failure = Z_OK;
  compressor_ = Deflater::Acquire(level_, failure);
  if (compressor_ == nullptr) {
    if (failure != Z_MEM_ERROR) co_return giveUp(zlibError(failure));
    // Out of memory, as anywhere else in an answer: the stream has failed, and the
    // connection ends without passing a cut answer off as whole.
    err_ = std::make_error_code(std::errc::not_enough_memory);
    throw std::bad_alloc();
  }
  z_stream& z = compressor_->Stream();
  z.next_out = compressor_->Output();
  z.avail_out = static_cast<uInt>(kOutputBufferBytes);
  auto header =
      std::string_view(reinterpret_cast<const char*>(kGzipMemberHeader.data()), kGzipMemberHeader.size());
  if (auto ec = co_await sink_.Write(header)) co_return fail(ec);
  co_return std::error_code{};
}

base::Task<std::error_code> GzipStream::emit(size_t bytes) {
  auto piece = std::string_view(reinterpret_cast<const char*>(compressor_->Output()), bytes);
  if (auto ec = co_await sink_.Write(piece)) co_return fail(ec);
  z_stream& z = compressor_->Stream();
  z.next_out = compressor_->Output();
  z.avail_out = static_cast<uInt>(kOutputBufferBytes);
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
    z_stream& z = compressor_->Stream();
    z.next_in = bytes;
    z.avail_in = piece;
    if (auto ec = co_await pump(Z_NO_FLUSH)) co_return ec;
    bytes += piece;
    left -= piece;
  }
  co_return std::error_code{};
}

// Runs the compressor over its input, handing the output on whenever the buffer fills:
// until the input is used up, or with Z_FINISH until the DEFLATE stream has ended.
base::Task<std::error_code> GzipStream::pump(int flush) {
  for (;;) {
    z_stream& z = compressor_->Stream();
    if (flush == Z_NO_FLUSH && z.avail_in == 0) co_return std::error_code{};
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_END) co_return std::error_code{};
    if (rc != Z_OK) co_return giveUp(zlibError(rc));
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
  {
    z_stream& z = compressor_->Stream();
    z.next_in = nullptr;
    z.avail_in = 0;
  }
  if (auto ec = co_await pump(Z_FINISH)) co_return ec;
  const auto pending = [this] { return kOutputBufferBytes - compressor_->Stream().avail_out; };
  if (compressor_->Stream().avail_out < kGzipTrailerBytes) {
    if (auto ec = co_await emit(pending())) co_return ec;
  }
  z_stream& z = compressor_->Stream();
  PutLittleEndian32(z.next_out, crc_);
  PutLittleEndian32(z.next_out + 4, size_);
  z.next_out += kGzipTrailerBytes;
  z.avail_out -= kGzipTrailerBytes;
  if (auto ec = co_await emit(pending())) co_return ec;
  Deflater::Release(std::exchange(compressor_, nullptr));
  co_return std::error_code{};
}

}  // namespace utils
