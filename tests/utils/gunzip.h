// Test helpers for the gzip code: decode a member with zlib, and run one awaitable.
#pragma once

#include <zlib.h>

#include "base/task.h"
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../support/coro.h"  // relative: the fuzz targets build without -Itests

namespace testing_support {

/// The content of `member` when it is exactly one well-formed gzip member (zlib checks
/// the header, CRC-32 and ISIZE); nullopt otherwise, trailing bytes included.
inline std::optional<std::string> Gunzip(std::string_view member) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  std::string out;
  char buffer[16 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

/// Runs `aw` to completion and returns its value.
template <typename T>
T Await(base::Task<T> aw) {
  return base::RunInline(std::move(aw));
}

}  // namespace testing_support
