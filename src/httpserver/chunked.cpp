#include "httpserver/chunked.h"

#include <algorithm>

#include "httpserver/url.h"

namespace httpserver {
namespace {

// A chunk larger than this cannot be meant honestly; it also keeps the shift below safe.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 60;

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view in, size_t& consumed,
                                            uint64_t& payload) {
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    switch (state_) {
      case State::kSize: {
        int d = HexDigitValue(c);
        if (d >= 0) {
          if (remaining_ > (kMaxChunkSize >> 4)) return Status::kBad;
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(d);
          ++digits_;
          ++i;
          break;
        }
        if (digits_ == 0) return Status::kBad;
        if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
          ++i;
        } else if (c == '\n') {
          state_ = State::kSizeLF;
        } else {
          return Status::kBad;
        }
        break;
      }
      case State::kExtension:
        if (++lineBytes_ > kMaxLineBytes) return Status::kBad;
        if (c == '\n') {
          state_ = State::kSizeLF;
        } else {
          // A CR ends the line: the LF must come next.
          if (c == '\r') state_ = State::kSizeLF;
          ++i;
        }
        break;
      case State::kSizeLF:
        if (c != '\n') return Status::kBad;
        ++i;
        digits_ = 0;
        lineBytes_ = 0;
        state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        trailerLineEmpty_ = true;
        break;
      case State::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - i));
        i += take;
        remaining_ -= take;
        payload += take;
        if (remaining_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
        if (c == '\r') {
          state_ = State::kDataLF;
          ++i;
        } else if (c == '\n') {
          state_ = State::kDataLF;
        } else {
          return Status::kBad;
        }
        break;
      case State::kDataLF:
        if (c != '\n') return Status::kBad;
        ++i;
        state_ = State::kSize;
        break;
      case State::kTrailer:
        if (c == '\r') {
          state_ = State::kTrailerLF;
          ++i;
        } else if (c == '\n') {
          state_ = State::kTrailerLF;
        } else {
          if (++lineBytes_ > kMaxLineBytes) return Status::kBad;
          trailerLineEmpty_ = false;
          ++i;
        }
        break;
      case State::kTrailerLF:
        if (c != '\n') return Status::kBad;
        ++i;
        if (trailerLineEmpty_) {
          consumed = i;
          return Status::kDone;
        }
        trailerLineEmpty_ = true;
        lineBytes_ = 0;
        state_ = State::kTrailer;
        break;
    }
  }
  consumed = i;
  return Status::kMore;
}

}  // namespace httpserver
