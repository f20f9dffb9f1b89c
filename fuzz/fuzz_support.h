// What the fuzz targets share: a check that aborts with its reason, quiet logging, a
// file of known bytes, and strict chunked decoding of an answer body.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace fuzz {

/// Bytes worth showing next to a broken invariant (the wire being checked), or null.
inline const std::string*& ShownText() {
  static const std::string* text = nullptr;
  return text;
}

/// Aborts with `what` when `ok` is false, so that libFuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    if (ShownText() != nullptr) {
      std::fprintf(stderr, "bytes: %s\n", base::Quote(ShownText()->substr(0, 600)).c_str());
    }
    std::abort();
  }
}

/// Sends log lines to /dev/null: warnings would bury the fuzzer's own output.
inline void SilenceLog() {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) base::SetLogDescriptor(devnull);
}

/// A memory file of `size` bytes whose byte i is byteAt(i).
template <typename ByteAt>
int MakeTestFile(const char* name, int64_t size, ByteAt byteAt) {
  int fd = ::memfd_create(name, 0);
  Check(fd >= 0, "memfd_create failed");
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = byteAt(i);
  Check(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(size),
        "cannot fill the test file");
  return fd;
}

/// Decodes one chunked body (lower-case hex sizes, CR LF everywhere, no trailer) from
/// the front of `rest` and removes it; nullopt when the framing is broken.
inline std::optional<std::string> DecodeChunked(std::string_view& rest) {
  std::string out;
  for (;;) {
    size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos || crlf == 0 || crlf > 15) return std::nullopt;
    uint64_t n = 0;
    for (char c : rest.substr(0, crlf)) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      n = n * 16 + static_cast<uint64_t>(d);
    }
    rest.remove_prefix(crlf + 2);
    if (n == 0) {
      if (!rest.starts_with("\r\n")) return std::nullopt;
      rest.remove_prefix(2);
      return out;
    }
    if (rest.size() < n + 2 || rest.substr(n, 2) != "\r\n") return std::nullopt;
    out.append(rest.substr(0, n));
    rest.remove_prefix(n + 2);
  }
}

}  // namespace fuzz
