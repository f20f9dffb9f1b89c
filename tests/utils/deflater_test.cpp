#include "utils/deflater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/gunzip.h"

namespace utils {
namespace {

// Compresses `text` through `d` as one raw DEFLATE stream, framed as a gzip member so
// that the test's own decoder reads it back.
std::string deflateWhole(Deflater& d, const std::string& text) {
  z_stream& z = d.Stream();
  z.next_in = reinterpret_cast<const Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = d.Output();
  z.avail_out = Deflater::kOutputBytes;
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  member.append(reinterpret_cast<const char*>(d.Output()), Deflater::kOutputBytes - z.avail_out);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  for (uLong v : {crc, uLong(text.size())}) {
    for (int i = 0; i < 4; ++i) member += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return member;
}

TEST(DeflaterTest, ThreadKeepsOnlyAFewWhateverItsPeakWas) {
  std::vector<Deflater*> burst;
  for (size_t i = 0; i < 3 * kKeptDeflaters; ++i) {
    burst.push_back(Deflater::Acquire(6));
    ASSERT_NE(burst.back(), nullptr);
  }
  for (Deflater* d : burst) Deflater::Release(d);
  EXPECT_EQ(Deflater::KeptCount(), kKeptDeflaters);

  // The next stream takes a kept one.
  Deflater* again = Deflater::Acquire(6);
  EXPECT_EQ(Deflater::KeptCount(), kKeptDeflaters - 1);
  Deflater::Release(again);
}

TEST(DeflaterTest, KeptCompressorStartsEachStreamAfreshAtAnyLevel) {
  const std::string text(50000, 'a');
  for (int level : {6, 6, 1, 9, 6}) {
    SCOPED_TRACE(level);
    DeflaterHandle d(Deflater::Acquire(level));
    ASSERT_NE(d, nullptr);
    // Left mid-stream: the next user must not see any of it.
    z_stream& z = d->Stream();
    z.next_in = reinterpret_cast<const Bytef*>("half a stream");
    z.avail_in = 13;
    z.next_out = d->Output();
    z.avail_out = Deflater::kOutputBytes;
    ASSERT_EQ(deflate(&z, Z_NO_FLUSH), Z_OK);
    d.reset();

    DeflaterHandle fresh(Deflater::Acquire(level));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(testing_support::Gunzip(deflateWhole(*fresh, text)), text);
  }
}

}  // namespace
}  // namespace utils
