#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediatype/mediatype.h"

namespace mediatype {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  std::string data;
  const char* type;
};

std::string padded(std::string prefix, size_t size, char fill) {
  prefix.resize(size, fill);
  return prefix;
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

TEST(DetectContentTypeTest, SignatureTable) {
  const std::vector<SniffCase> cases = {
      // HTML: after white space, any letter case, then ' ' or '>'.
      {"doctype", "<!DOCTYPE HTML>", kHtml.c_str()},
      {"html lower case", "<html><body>", kHtml.c_str()},
      {"head", "<HEAD ", kHtml.c_str()},
      {"script", "<Script>", kHtml.c_str()},
      {"iframe", "<iframe src=x>", kHtml.c_str()},
      {"h1", "<h1>title</h1>", kHtml.c_str()},
      {"div", "<div>", kHtml.c_str()},
      {"font", "<font>", kHtml.c_str()},
      {"table", "<table>", kHtml.c_str()},
      {"anchor", "<a href=x>", kHtml.c_str()},
      {"style", "<style>", kHtml.c_str()},
      {"title", "<title>", kHtml.c_str()},
      {"bold", "<b>", kHtml.c_str()},
      {"body after white space", "  \n\t\r\f<BODY>", kHtml.c_str()},
      {"br", "<br>", kHtml.c_str()},
      {"paragraph", "<p>", kHtml.c_str()},
      {"comment", "<!-- x -->", kHtml.c_str()},
      {"tag followed by a letter", "<bodyx>", kText.c_str()},
      {"tag without a following byte", "<body", kText.c_str()},
      {"tag whose following byte is past 512", padded("", 507, ' ') + "<BODY>", kText.c_str()},
      // XML: after white space, exact letter case.
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml in capitals", "<?XML version=\"1.0\"?>", kText.c_str()},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf after white space", " %PDF-1.7", kText.c_str()},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16be too short", "\xFE\xFF\x41", kText.c_str()},
      {"utf-16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBF\x01", kText.c_str()},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BM\x01\x02", "image/bmp"},
      {"gif87a", "GIF87a\x01", "image/gif"},
      {"gif89a", "GIF89a\x01", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"au", ".snd\x00\x00"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"mp3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 brand at 8",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isomiso2"s,
       "video/mp4"},
      {"mp4 brand at 20",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isommp41"s,
       "video/mp4"},
      {"mp4 brand only in minor version",
       "\x00\x00\x00\x10"
       "ftypisommp41"s,
       kBinary.c_str()},
      {"mp4 box size not a multiple of 4",
       "\x00\x00\x00\x0D"
       "ftypmp42\x00"s,
       kBinary.c_str()},
      {"mp4 box larger than the data",
       "\x00\x00\x00\x20"
       "ftypmp42\x00\x00\x00\x00"s,
       kBinary.c_str()},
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
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      // The text test and the fallback.
      {"plain text", "hello, world\n", kText.c_str()},
      {"escape and form feed are text", "\x1B[0m\f", kText.c_str()},
      {"empty", "", kText.c_str()},
      {"only white space", " \n\t", kText.c_str()},
      {"zero byte at 511", padded("a", 511, 'a') + '\x00', kBinary.c_str()},
      {"zero byte at 512 is not looked at", padded("a", 512, 'a') + '\x00', kText.c_str()},
      {"vertical tab", "a\x0B", kBinary.c_str()},
      {"unit separator", "a\x1F", kBinary.c_str()},
  };
  for (const SniffCase& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.type) << c.name;
  }
}

}  // namespace
}  // namespace mediatype
