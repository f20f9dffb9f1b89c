// Compares zlib and libdeflate for whole-buffer DEFLATE at level 6: the time to compress
// one file at a time, as a cache fill does, and the size of the result.
//   g++ -O2 -std=c++20 bench/deflate_speed.cpp -lz -ldeflate -o deflate_speed
//   ./deflate_speed FILE...
#include <libdeflate.h>
#define ZLIB_CONST
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kLevel = 6;
constexpr double kMinSeconds = 0.5;

size_t zlibDeflate(const std::string& in, std::vector<unsigned char>& out) {
  z_stream z{};
  // Window bits of -15 give raw DEFLATE without the zlib header and checksum, the format
  // libdeflate_deflate_compress also writes, so the two sizes compare directly.
  deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings given to deflateInit2, so it comes after that call; with
  // this much room a single Z_FINISH call can complete the stream.
  out.resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<const Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

size_t libdeflateDeflate(libdeflate_compressor* c, const std::string& in,
                         std::vector<unsigned char>& out) {
  out.resize(libdeflate_deflate_compress_bound(c, in.size()));
  return libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
}

template <typename F>
void measure(const char* name, const std::string& in, F compress) {
  auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  size_t rounds = 0, size = 0;
  // The clock is read only between rounds, so at least one round runs and a slow one may end well
  // past kMinSeconds.
  while (seconds < kMinSeconds) {
    size = compress();
    ++rounds;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The rate counts input bytes: 25 rounds of 10,000,000 bytes in 0.5 s print as 500.0 MB/s.
  std::printf("  %-10s %8.1f MB/s  %8zu bytes out\n", name,
              static_cast<double>(in.size()) * rounds / seconds / 1e6, size);
}

}  // namespace

int main(int argc, char** argv) {
  // Allocated once for all files, outside the timing, while zlibDeflate sets up and frees its
  // stream in every round.
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  std::vector<unsigned char> out;
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", argv[i], in.size());
    // Both calls reuse out, so after a first round its resize finds the size unchanged.
    measure("zlib", in, [&] { return zlibDeflate(in, out); });
    measure("libdeflate", in, [&] { return libdeflateDeflate(c, in, out); });
  }
  libdeflate_free_compressor(c);
}
