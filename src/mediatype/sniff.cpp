// Content sniffing: a body's type from its first bytes, by the WHATWG MIME Sniffing
// signatures, with plain text and "application/octet-stream" as the last resorts.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "mediatype/mediatype.h"

namespace mediatype {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlUtf8 = "text/html; charset=utf-8";
constexpr size_t kMp4MinBytes = 12;

enum class Rule {
  kHtmlTag,     // a tag after the leading white space, any letter case, then ' ' or '>'
  kAfterSpace,  // exact bytes after the leading white space
  kBytes,       // head, `gap` bytes of anything, tail, from the very first byte
  kMp4,         // an ISO base media "ftyp" box naming an mp4 brand
  kText,        // no binary control byte after the leading white space
};

/// One row of the signature table; `gap` bytes between `head` and `tail` may hold anything.
struct Signature {
  Rule rule;
  std::string_view head;
  size_t gap;
  std::string_view tail;
  std::string_view type;
};

// Order matters: the first row that matches decides.
constexpr std::array kSignatures = {
    Signature{Rule::kHtmlTag, "<!DOCTYPE HTML", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<HTML", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<HEAD", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<SCRIPT", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<IFRAME", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<H1", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<DIV", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<FONT", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<TABLE", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<A", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<STYLE", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<TITLE", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<B", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<BODY", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<BR", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<P", 0, "", kHtmlUtf8},
    Signature{Rule::kHtmlTag, "<!--", 0, "", kHtmlUtf8},
    Signature{Rule::kAfterSpace, "<?xml", 0, "", "text/xml; charset=utf-8"},
    Signature{Rule::kBytes, "%PDF-", 0, "", "application/pdf"},
    Signature{Rule::kBytes, "%!PS-Adobe-", 0, "", "application/postscript"},
    Signature{Rule::kBytes, "\xFE\xFF", 2, "", "text/plain; charset=utf-16be"},
    Signature{Rule::kBytes, "\xFF\xFE", 2, "", "text/plain; charset=utf-16le"},
    Signature{Rule::kBytes, "\xEF\xBB\xBF", 1, "", kTextUtf8},
    Signature{Rule::kBytes, "\x00\x00\x01\x00"sv, 0, "", "image/x-icon"},
    Signature{Rule::kBytes, "\x00\x00\x02\x00"sv, 0, "", "image/x-icon"},
    Signature{Rule::kBytes, "BM", 0, "", "image/bmp"},
    Signature{Rule::kBytes, "GIF87a", 0, "", "image/gif"},
    Signature{Rule::kBytes, "GIF89a", 0, "", "image/gif"},
    Signature{Rule::kBytes, "RIFF", 4, "WEBPVP", "image/webp"},
    Signature{Rule::kBytes, "\x89PNG\x0D\x0A\x1A\x0A", 0, "", "image/png"},
    Signature{Rule::kBytes, "\xFF\xD8\xFF", 0, "", "image/jpeg"},
    Signature{Rule::kBytes, ".snd", 0, "", "audio/basic"},
    Signature{Rule::kBytes, "FORM", 4, "AIFF", "audio/aiff"},
    Signature{Rule::kBytes, "ID3", 0, "", "audio/mpeg"},
    Signature{Rule::kBytes, "OggS\x00"sv, 0, "", "application/ogg"},
    Signature{Rule::kBytes, "MThd\x00\x00\x00\x06"sv, 0, "", "audio/midi"},
    Signature{Rule::kBytes, "RIFF", 4, "AVI ", "video/avi"},
    Signature{Rule::kBytes, "RIFF", 4, "WAVE", "audio/wave"},
    Signature{Rule::kMp4, "", 0, "", "video/mp4"},
    Signature{Rule::kBytes, "\x1A\x45\xDF\xA3", 0, "", "video/webm"},
    Signature{Rule::kBytes, "", 34, "LP", "application/vnd.ms-fontobject"},
    Signature{Rule::kBytes, "\x00\x01\x00\x00"sv, 0, "", "font/ttf"},
    Signature{Rule::kBytes, "OTTO", 0, "", "font/otf"},
    Signature{Rule::kBytes, "ttcf", 0, "", "font/collection"},
    Signature{Rule::kBytes, "wOFF", 0, "", "font/woff"},
    Signature{Rule::kBytes, "wOF2", 0, "", "font/woff2"},
    Signature{Rule::kBytes, "\x1F\x8B\x08", 0, "", "application/x-gzip"},
    Signature{Rule::kBytes, "PK\x03\x04", 0, "", "application/zip"},
    Signature{Rule::kBytes, "Rar!\x1A\x07\x00"sv, 0, "", "application/x-rar-compressed"},
    Signature{Rule::kBytes, "Rar!\x1A\x07\x01\x00"sv, 0, "", "application/x-rar-compressed"},
    Signature{Rule::kBytes, "\000asm"sv, 0, "", "application/wasm"},
    Signature{Rule::kText, "", 0, "", kTextUtf8},
};

bool isSniffSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (asciiUpper(data[i]) != tag[i]) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

bool matchesBytes(std::string_view data, const Signature& sig) {
  size_t tailAt = sig.head.size() + sig.gap;
  if (data.size() < tailAt + sig.tail.size()) return false;
  return data.starts_with(sig.head) && data.substr(tailAt, sig.tail.size()) == sig.tail;
}

uint32_t bigEndian32(std::string_view data) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[i]);
  return value;
}

// An ISO base media file: an "ftyp" box whose brands (offset 8, then every fourth offset
// past the minor version at 12) name "mp4".
bool matchesMp4(std::string_view data) {
  if (data.size() < kMp4MinBytes) return false;
  uint64_t boxSize = bigEndian32(data);
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool looksLikeText(std::string_view data) {
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool matches(const Signature& sig, std::string_view data, std::string_view afterSpace) {
  switch (sig.rule) {
    case Rule::kHtmlTag:
      return matchesHtmlTag(afterSpace, sig.head);
    case Rule::kAfterSpace:
      return afterSpace.starts_with(sig.head);
    case Rule::kBytes:
      return matchesBytes(data, sig);
    case Rule::kMp4:
      return matchesMp4(data);
    case Rule::kText:
      return looksLikeText(afterSpace);
  }
  return false;
}

constexpr bool isHeadless(const Signature& sig) { return sig.head.empty(); }

constexpr bool readsAfterSpace(const Signature& sig) {
  return sig.rule == Rule::kHtmlTag || sig.rule == Rule::kAfterSpace;
}

// Which bytes can start a row with a head: the first byte of the body for byte rules,
// the first byte after the leading white space for the others (in either letter case
// for tags). A body whose first bytes start no row needs only the headless rows.
struct FirstBytes {
  std::array<bool, 256> atStart{};
  std::array<bool, 256> afterSpace{};
};

constexpr FirstBytes firstBytes() {
  FirstBytes t;
  for (const Signature& sig : kSignatures) {
    if (isHeadless(sig)) continue;
    const auto c = static_cast<unsigned char>(sig.head[0]);
    if (!readsAfterSpace(sig)) {
      t.atStart[c] = true;
    } else {
      t.afterSpace[c] = true;
      // Tags match in any letter case.
      if (sig.rule == Rule::kHtmlTag) {
        t.afterSpace[static_cast<unsigned char>(base::AsciiLower(sig.head[0]))] = true;
      }
    }
  }
  return t;
}

constexpr FirstBytes kFirstBytes = firstBytes();

constexpr size_t headlessCount() {
  size_t n = 0;
  for (const Signature& sig : kSignatures) n += isHeadless(sig);
  return n;
}

// The headless rows (mp4, the font with its gap, text), in table order.
constexpr std::array<const Signature*, headlessCount()> headlessRows() {
  std::array<const Signature*, headlessCount()> rows{};
  size_t n = 0;
  for (const Signature& sig : kSignatures) {
    if (isHeadless(sig)) rows[n++] = &sig;
  }
  return rows;
}

constexpr auto kHeadlessRows = headlessRows();

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  size_t first = 0;
  while (first < data.size() && isSniffSpace(data[first])) ++first;
  std::string_view afterSpace = data.substr(first);
  const bool anyHeadCanMatch =
      (!data.empty() && kFirstBytes.atStart[static_cast<unsigned char>(data[0])]) ||
      (!afterSpace.empty() && kFirstBytes.afterSpace[static_cast<unsigned char>(afterSpace[0])]);
  if (!anyHeadCanMatch) {
    for (const Signature* sig : kHeadlessRows) {
      if (matches(*sig, data, afterSpace)) return sig->type;
    }
    return kOctetStream;
  }
  for (const Signature& sig : kSignatures) {
    if (matches(sig, data, afterSpace)) return sig.type;
  }
  return kOctetStream;
}

}  // namespace mediatype
