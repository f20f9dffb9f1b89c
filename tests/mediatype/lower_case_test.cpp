/*
 * Tests that lowering follows Unicode for well-formed UTF-8 and passes malformed bytes through,
 * and that the ASCII variant works with a buffer supplied by the caller.
 */
#include "mediatype/lower_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mediatype {
namespace {

TEST(LowerCaseTest, LowersAsciiAndUnicodeKeepingInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A malformed byte must not swallow what follows it: in ".\xC0\xAFZ" both bytes stay and the Z
  // still becomes z. Capital sigma gives the same small letter even at the end of a word.
  const std::vector<Case> cases = {
      {".HTML", ".html"},
      {".Tar.GZ", ".tar.gz"},
      {"", ""},
      {".ÄÖÜ", ".äöü"},
      {".ΣΑΣ", ".σασ"},
      {".\U00010400", ".\U00010428"},        // four-byte sequence
      {".\377ABC", ".\377abc"},              // stray byte
      {".\xC3", ".\xC3"},                    // cut-off sequence
      {".\xC0\xAFZ", ".\xC0\xAFz"},          // overlong "/"
      {".\xED\xA0\x80X", ".\xED\xA0\x80x"},  // encoded surrogate
      {".\xE2\202Ä", ".\xE2\202ä"},          // cut-off sequence before a letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LowerCase(c.in), c.want) << c.in;
  }
}

TEST(LowerCaseTest, AsciiLowerCaseWritesIntoTheBuffer) {
  char buffer[8];
  EXPECT_EQ(AsciiLowerCase(".JsOn", buffer), ".json");
  EXPECT_TRUE(IsAscii(".json"));
  EXPECT_FALSE(IsAscii(".\x80"));
}

}  // namespace
}  // namespace mediatype
