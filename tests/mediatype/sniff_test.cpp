/*
 * Runs byte strings through the content type detection and compares the reported type. The rows
 * show how it decides: a known signature wins, data without binary control bytes then counts as
 * plain text, and the rest falls to application/octet-stream. Markup is looked for after leading
 * white space, while a signature such as %PDF- must stand at the very start. Only the first 512
 * bytes count, and rows on both sides of that limit hold it in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediatype/mediatype.h"

namespace mediatype {
namespace {

using namespace std::string_literals;

// data is a std::string so that zero bytes can be part of it. A literal holding one needs the s
// suffix; without it the string would be cut at the first zero byte and the row would test other
// data.
struct SniffCase {
  const char* name;
  std::string data;
  const char* type;
};

// Fills up to size, and would cut a prefix longer than that. After padded("\x01", 34, '\x02') the
// appended LP lands at offsets 34 and 35.
std::string padded(std::string prefix, size_t size, char fill) {
  prefix.resize(size, fill);
  return prefix;
}

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
// Expected when no signature fits and a control byte such as 0x01 or 0x0B turns up; escape, form
// feed, tab and line feed still pass as text.
constexpr const char* kBinary = "application/octet-stream";

// Octal escapes end after three digits, so they may stand before a letter that is also a
// hex digit ("\020AIFF"); a hex escape would swallow it.
TEST(DetectContentTypeTest, SignatureTable) {
  // Several rows turn on exact offsets. 507 spaces put <BODY at 507 to 511 and its > at 512, out
  // of reach, so the tag does not match. For mp4 the first four bytes give the box size: \030 is
  // 24, so brands at 8 and 20 are read, while 12 to 15 hold the minor version and are skipped.
  // \015 is 13, no multiple of 4, and \040 is 32 where the row has only 16 bytes. A zero byte at
  // 511 is still seen, one at 512 is not.
  const std::vector<SniffCase> cases = {
      // HTML: after white space, any letter case, then ' ' or '>'.
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"html lower case", "<html><body>", kHtml},
      {"head", "<HEAD ", kHtml},
      {"script", "<Script>", kHtml},
      {"iframe", "<iframe src=x>", kHtml},
      {"h1", "<h1>title</h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"anchor", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"bold", "<b>", kHtml},
      {"body after white space", "  \n\t\r\f<BODY>", kHtml},
      {"br", "<br>", kHtml},
      {"paragraph", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"tag followed by a letter", "<bodyx>", kText},
      {"tag without a following byte", "<body", kText},
      {"tag whose following byte is past 512", padded("", 507, ' ') + "<BODY>", kText},
      // XML: after white space, exact letter case.
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml in capitals", "<?XML version=\"1.0\"?>", kText},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf after white space", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16be too short", "\xFE\xFF\x41", kText},
      {"utf-16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBF\x01", kText},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BM\x01\x02", "image/bmp"},
      {"gif87a", "GIF87a\x01", "image/gif"},
      {"gif89a", "GIF89a\x01", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"au", ".snd\x00\x00"s, "audio/basic"},
      {"aiff", "FORM\x00\x00\x00\020AIFF"s, "audio/aiff"},
      {"mp3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\x00\x00\000AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 brand at 8", "\x00\x00\x00\030ftypmp42\x00\x00\x00\x00isomiso2"s, "video/mp4"},
      {"mp4 brand at 20", "\x00\x00\x00\030ftypisom\x00\x00\x00\x00isommp41"s, "video/mp4"},
      {"mp4 brand only in minor version", "\x00\x00\x00\020ftypisommp41"s, kBinary},
      {"mp4 box size not a multiple of 4", "\x00\x00\x00\015ftypmp42\x00"s, kBinary},
      {"mp4 box larger than the data", "\x00\x00\x00\040ftypmp42\x00\x00\x00\x00"s, kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"eot", padded("\x01", 34, '\x02') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"otf", "OTTO\x00"s, "font/otf"},
      {"ttc", "ttcf\x00"s, "font/collection"},
      {"woff", "wOFF\x00"s, "font/woff"},
      {"woff2", "wOF2\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14"s, "application/zip"},
      {"rar 1.5", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\000asm\x01\x00\x00\x00"s, "application/wasm"},
      // The text test and the fallback.
      {"unix seconds", "1797269526", kText},
      {"unix seconds between dollars", "$1797269526$", kText},
      {"unix milliseconds", "1797269526120", kText},
      {"rfc 3339 with fraction", "2026-12-15T01:32:06.12+08:00", kText},
      {"eot behind a letter", padded("x", 34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"digit then a control byte", "1\x01", kBinary},
      {"plain text", "hello, world\n", kText},
      {"escape and form feed are text", "\x1B[0m\f", kText},
      {"empty", "", kText},
      {"only white space", " \n\t", kText},
      {"zero byte at 511", padded("a", 511, 'a') + '\x00', kBinary},
      {"zero byte at 512 is not looked at", padded("a", 512, 'a') + '\x00', kText},
      {"vertical tab", "a\x0B", kBinary},
      {"unit separator", "a\x1F", kBinary},
  };
  for (const SniffCase& c : cases) {
    // The row's name is printed on failure because data may hold unprintable bytes.
    EXPECT_EQ(DetectContentType(c.data), c.type) << c.name;
  }
}

}  // namespace
}  // namespace mediatype
