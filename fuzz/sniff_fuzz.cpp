// Content sniffing: the answer is one of the table's types, depends on the first 512
// bytes only, and for texts matched after the leading white space it does not change
// when more white space is put in front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mediatype/mediatype.h"

namespace {

using fuzz::Check;

constexpr std::string_view kTypes[] = {
    "text/html; charset=utf-8", "text/xml; charset=utf-8", "application/pdf",
    "application/postscript", "text/plain; charset=utf-16be", "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8", "image/x-icon", "image/bmp", "image/gif", "image/webp",
    "image/png", "image/jpeg", "audio/basic", "audio/aiff", "audio/mpeg", "application/ogg",
    "audio/midi", "video/avi", "audio/wave", "video/mp4", "video/webm",
    "application/vnd.ms-fontobject", "font/ttf", "font/otf", "font/collection", "font/woff",
    "font/woff2", "application/x-gzip", "application/zip", "application/x-rar-compressed",
    "application/wasm", "application/octet-stream"};

bool known(std::string_view type) {
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

bool isWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The text test of the last row: no binary control byte from the first non-white byte on.
bool looksLikeText(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhiteSpace(data[i])) ++i;
  for (; i < data.size(); ++i) {
    const unsigned char c = data[i];
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view type = mediatype::DetectContentType(in);
  Check(known(type), "sniffed a type outside the table");

  const std::string_view head = in.substr(0, mediatype::kSniffLength);
  Check(mediatype::DetectContentType(head) == type, "bytes past the first 512 counted");
  Check(mediatype::DetectContentType(std::string(in) + std::string(600, '\0')) == type ||
            size < mediatype::kSniffLength,
        "bytes appended past the first 512 counted");
  // Text never falls through to octet-stream; octet-stream is never text.
  if (looksLikeText(head)) Check(type != "application/octet-stream", "text sniffed as binary");
  if (type == "application/octet-stream") Check(!looksLikeText(head), "binary that is text");

  // HTML and XML are recognised after white space; more of it in front changes nothing
  // while the signature stays inside the first 512 bytes.
  if (type == "text/html; charset=utf-8" || type == "text/xml; charset=utf-8") {
    for (std::string_view pad : {" ", "\r\n", "\t\f"}) {
      if (size + pad.size() + 1 > mediatype::kSniffLength) break;
      Check(mediatype::DetectContentType(std::string(pad) + std::string(in)) == type,
            "leading white space changed an HTML or XML verdict");
    }
  }
  return 0;
}
