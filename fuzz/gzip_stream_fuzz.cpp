// libFuzzer target: the gzip stream writer. The input is written in pieces whose sizes
// come from the input, the stream is closed, and what reached the sink must be one gzip
// member that zlib inflates back to the input, with the fixed member header, and a
// trailer holding the CRC-32 and the length. A second run over a sink that fails part
// way must stop at the failure and keep reporting it.
//
// Input: one byte of flags (how many piece-size bytes follow, whether to stretch the
// payload into incompressible bytes, the write at which the sink fails), the piece sizes,
// then the payload.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/recorder.h"
#include "../tests/utils/gunzip.h"
#include "base/task.h"
#include "fuzz_support.h"
#include "utils/gzip_stream.h"

namespace {

using fuzz::Check;

constexpr std::string_view kMemberHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
// Stretched payloads reach past the stream's output buffer, so that full buffers leave
// before the close too.
constexpr size_t kStretchedBytes = utils::GzipStream::kOutputBufferBytes + 8192;

// A sink that records each write, and refuses writes from the `failAt`-th on (never
// when failAt < 0).
class Sink final : public testing_support::ResponseRecorder {
 public:
  explicit Sink(int failAt) : failAt_(failAt) {}
  base::Task<std::error_code> Write(std::string_view data) override {
    Check(!failed, "the stream wrote again after its sink failed");
    if (failAt_ >= 0 && static_cast<int>(pieces.size()) >= failAt_) {
      failed = true;
      co_return std::make_error_code(std::errc::connection_reset);
    }
    pieces.emplace_back(data);
    co_return co_await ResponseRecorder::Write(data);
  }
  std::vector<std::string> pieces;
  bool failed = false;

 private:
  int failAt_;
};

uint32_t readLittleEndian32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[i]);
  return v;
}

// Writes `payload` in pieces of the given sizes (cycling; 0 is an empty write).
std::error_code writePieces(utils::GzipStream& stream, std::string_view payload,
                            const std::vector<size_t>& sizes, bool& failedEarly) {
  size_t next = 0;
  std::error_code first;
  do {
    size_t n =
        sizes.empty() ? payload.size() : std::min(sizes[next++ % sizes.size()], payload.size());
    if (!sizes.empty() && next > 4 * sizes.size() + 64) n = payload.size();  // all zeros
    std::error_code ec = base::RunInline(stream.Write(payload.substr(0, n)));
    if (ec && !first) first = ec;
    if (first) {
      Check(ec == first, "a write after a failure reported something else");
      failedEarly = true;
    }
    Check(stream.Started(), "the member did not begin at the first write");
    payload.remove_prefix(n);
  } while (!payload.empty());
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const size_t sizeBytes = flags & 7;
  const bool stretch = flags & 8;
  const int failAt = flags >> 4;  // 0..15; the second run fails at this sink write
  if (size < 1 + sizeBytes) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < sizeBytes; ++i) {
    // Small pieces mostly, large ones now and then.
    uint8_t b = data[1 + i];
    sizes.push_back(b < 0xf0 ? b : static_cast<size_t>(b - 0xf0) * 4099);
  }
  std::string payload(reinterpret_cast<const char*>(data + 1 + sizeBytes), size - 1 - sizeBytes);
  if (stretch && !payload.empty()) {
    // Noise seeded by the payload: barely compressible, so the output buffer fills.
    uint32_t x = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()),
                                             static_cast<uInt>(payload.size()))) |
                 1;
    while (payload.size() < kStretchedBytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      payload.push_back(static_cast<char>(x));
    }
  }

  {
    Sink sink(-1);
    utils::GzipStream stream(sink, utils::kDefaultCompressionLevel);
    bool failed = false;
    Check(!writePieces(stream, payload, sizes, failed), "a write to a good sink failed");
    Check(!sink.pieces.empty() && sink.pieces[0] == kMemberHeader,
          "the first bytes out are not the member header");
    for (size_t i = 1; i < sink.pieces.size(); ++i) {
      Check(sink.pieces[i].size() == utils::GzipStream::kOutputBufferBytes,
            "the compressor let out a piece before its buffer was full");
    }
    Check(!base::RunInline(stream.Close()), "closing over a good sink failed");
    Check(base::RunInline(stream.Close()) == std::error_code{}, "a second close failed");
    const std::string_view member = sink.body;
    Check(member.size() >= kMemberHeader.size() + 8, "member shorter than header and trailer");
    Check(member.starts_with(kMemberHeader), "member header differs");
    const std::string_view trailer = member.substr(member.size() - 8);
    const uint32_t crc = static_cast<uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    Check(readLittleEndian32(trailer) == crc, "trailer CRC differs");
    Check(readLittleEndian32(trailer.substr(4)) == static_cast<uint32_t>(payload.size()),
          "trailer ISIZE differs");
    Check(testing_support::Gunzip(member) == payload, "the member does not inflate to the input");
    Check(base::RunInline(stream.Write("x")) != std::error_code{},
          "a write after the close succeeded");
  }

  {
    // The same writes into a sink that fails: the error sticks, nothing is written after.
    Sink sink(failAt);
    utils::GzipStream stream(sink, utils::kDefaultCompressionLevel);
    bool failed = false;
    std::error_code first = writePieces(stream, payload, sizes, failed);
    std::error_code closed = base::RunInline(stream.Close());
    Check(sink.failed == static_cast<bool>(closed), "the close hides or invents a failure");
    if (first) Check(closed == first, "the close reports another error than the writes");
    if (sink.failed) {
      Check(closed == std::make_error_code(std::errc::connection_reset),
            "the sink's error was lost");
      Check(sink.pieces.size() == static_cast<size_t>(failAt), "writes went on after the failure");
    }
  }
  return 0;
}
