#include "httpserver/chunked.h"

#include <algorithm>

#include "base/text.h"
#include "httpserver/header.h"
#include "httpserver/url.h"

namespace httpserver {
namespace {

// A chunk larger than this cannot be meant honestly; it also keeps the shift below safe.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 60;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isToken(char c) { return IsTokenByte(static_cast<unsigned char>(c)); }

// RFC 9110 5.6.4: qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text.
bool isQuotedText(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

}  // namespace

// The body, with the states below marked at the byte each one reads:
//
//   chunk-size [ BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ]* CRLF   (kSize .. kSizeLF)
//   chunk-data CRLF                                                    (kData .. kDataLF)
//   ... repeated until a chunk-size of 0, then
//   *( field-name ":" field-value CRLF ) CRLF                 (kTrailerStart .. kEndLF)
ChunkedDecoder::Status ChunkedDecoder::step(char c) {
  const auto u = static_cast<unsigned char>(c);
  switch (state_) {
    case State::kSize: {
      if (int d = HexDigitValue(c); d >= 0) {
        if (remaining_ > (kMaxChunkSize >> 4)) return Status::kBad;
        remaining_ = remaining_ * 16 + static_cast<uint64_t>(d);
        ++digits_;
        return Status::kMore;
      }
      if (digits_ == 0) return Status::kBad;
      state_ = State::kBeforeSemicolon;
      return step(c);
    }
    case State::kBeforeSemicolon:
    case State::kSemicolonOnly:
      if (isBlank(c)) {
        state_ = State::kSemicolonOnly;
        return Status::kMore;
      }
      if (c == ';') {
        state_ = State::kBeforeExtName;
      } else if (c == '\r' && state_ == State::kBeforeSemicolon) {
        state_ = State::kSizeLF;
      } else {
        return Status::kBad;
      }
      return Status::kMore;
    case State::kBeforeExtName:
      if (isBlank(c)) return Status::kMore;
      if (!isToken(c)) return Status::kBad;
      state_ = State::kExtName;
      return Status::kMore;
    case State::kExtName:
      if (isToken(c)) return Status::kMore;
      state_ = State::kAfterExtName;
      return step(c);
    case State::kAfterExtName:
    case State::kBlankAfterName:
      if (c == '=') {
        state_ = State::kBeforeExtValue;
      } else if (isBlank(c)) {
        state_ = State::kBlankAfterName;
      } else if (state_ == State::kBlankAfterName && c != ';') {
        return Status::kBad;  // a blank may only stand before "=" or ";"
      } else {
        state_ = State::kBeforeSemicolon;
        return step(c);
      }
      return Status::kMore;
    case State::kBeforeExtValue:
      if (isBlank(c)) return Status::kMore;
      if (c == '"') {
        state_ = State::kExtQuoted;
      } else if (isToken(c)) {
        state_ = State::kExtToken;
      } else {
        return Status::kBad;
      }
      return Status::kMore;
    case State::kExtToken:
      if (isToken(c)) return Status::kMore;
      state_ = State::kBeforeSemicolon;
      return step(c);
    case State::kExtQuoted:
      if (c == '"') {
        state_ = State::kBeforeSemicolon;
      } else if (c == '\\') {
        state_ = State::kExtQuotedPair;
      } else if (!isQuotedText(u)) {
        return Status::kBad;
      }
      return Status::kMore;
    case State::kExtQuotedPair:
      // RFC 9110 5.6.4: quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
      if (!base::IsFieldValueByte(u)) return Status::kBad;
      state_ = State::kExtQuoted;
      return Status::kMore;
    case State::kSizeLF:
      if (c != '\n') return Status::kBad;
      digits_ = 0;
      lineBytes_ = 0;
      state_ = remaining_ == 0 ? State::kTrailerStart : State::kData;
      return Status::kMore;
    case State::kData:
      return Status::kBad;  // Feed takes data in bulk and never steps here
    case State::kDataCR:
      if (c != '\r') return Status::kBad;
      state_ = State::kDataLF;
      return Status::kMore;
    case State::kDataLF:
      if (c != '\n') return Status::kBad;
      state_ = State::kSize;
      return Status::kMore;
    case State::kTrailerStart:
      if (c == '\r') {
        state_ = State::kEndLF;
        return Status::kMore;
      }
      // A leading blank would be obsolete line folding; an empty name is no name.
      if (!isToken(c)) return Status::kBad;
      state_ = State::kTrailerName;
      return Status::kMore;
    case State::kTrailerName:
      if (c == ':') {
        state_ = State::kTrailerValue;
      } else if (!isToken(c)) {
        return Status::kBad;  // also whitespace before the colon (RFC 9112 5.1)
      }
      return Status::kMore;
    case State::kTrailerValue:
      if (c == '\r') {
        state_ = State::kTrailerLF;
      } else if (!base::IsFieldValueByte(u)) {
        return Status::kBad;
      }
      return Status::kMore;
    case State::kTrailerLF:
      if (c != '\n') return Status::kBad;
      lineBytes_ = 0;
      state_ = State::kTrailerStart;
      return Status::kMore;
    case State::kEndLF:
      return c == '\n' ? Status::kDone : Status::kBad;
  }
  return Status::kBad;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view in, size_t& consumed,
                                            uint64_t& payload) {
  size_t i = 0;
  Status status = Status::kMore;
  while (i < in.size() && status == Status::kMore) {
    if (state_ == State::kData) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - i));
      i += take;
      remaining_ -= take;
      payload += take;
      if (remaining_ == 0) state_ = State::kDataCR;
      continue;
    }
    if (state_ != State::kDataCR && state_ != State::kDataLF && ++lineBytes_ > kMaxLineBytes) {
      status = Status::kBad;
      break;
    }
    status = step(in[i]);
    if (status != Status::kBad) ++i;
  }
  bodyBytes_ += i;
  consumed = i;
  return status;
}

}  // namespace httpserver
