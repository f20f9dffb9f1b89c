#include "utils/gzip_member.h"

#include <libdeflate.h>

#include <algorithm>
#include <utility>

#include "base/thread_exit.h"

namespace utils {
namespace {

constexpr int kLevels = 13;  // 0 to 12

// Setting a compressor up costs more than compressing a small file, so each thread keeps
// one per level it has used. No destructor (see base/thread_exit.h): they are freed at
// the thread's end.
struct Compressors {
  libdeflate_compressor* byLevel[kLevels];
  bool registered;
};

thread_local Compressors compressors;

void releaseCompressors() {
  for (libdeflate_compressor*& c : compressors.byLevel) {
    if (c != nullptr) libdeflate_free_compressor(std::exchange(c, nullptr));
  }
}

libdeflate_compressor* compressorFor(int level) {
  if (level < 0 || level >= kLevels) return nullptr;
  libdeflate_compressor*& c = compressors.byLevel[level];
  if (c == nullptr) {
    c = libdeflate_alloc_compressor(level);
    if (c != nullptr && !compressors.registered) {
      compressors.registered = true;
      base::AtThreadExit(releaseCompressors);
    }
  }
  return c;
}

}  // namespace

void PutLittleEndian32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

size_t MemberBound(size_t inputBytes) {
  return kGzipMemberHeader.size() + libdeflate_deflate_compress_bound(nullptr, inputBytes) +
         kGzipTrailerBytes;
}

bool CompressMember(std::string_view data, int level, std::string& member) {
  libdeflate_compressor* c = compressorFor(level);
  if (c == nullptr) return false;
  const size_t header = kGzipMemberHeader.size();
  const size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  member.resize(header + bound + kGzipTrailerBytes);
  auto* out = reinterpret_cast<unsigned char*>(member.data());
  std::copy(kGzipMemberHeader.begin(), kGzipMemberHeader.end(), out);
  // The bound is the worst case, so this cannot run out of room.
  size_t deflated = libdeflate_deflate_compress(c, data.data(), data.size(), out + header, bound);
  if (deflated == 0) return false;
  unsigned char* trailer = out + header + deflated;
  PutLittleEndian32(trailer, libdeflate_crc32(0, data.data(), data.size()));
  PutLittleEndian32(trailer + 4, static_cast<uint32_t>(data.size()));
  member.resize(header + deflated + kGzipTrailerBytes);
  member.shrink_to_fit();
  return true;
}

}  // namespace utils
