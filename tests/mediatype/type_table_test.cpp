/*
 * Builds type tables from fixture files and looks extensions up in them. The constructor takes a
 * list of globs2 paths and a list of mime.types paths: the first globs2 file that opens is used
 * alone, and the mime.types files are read, one after the other, only when none did. Their entries
 * join a set of built-in types, and a lookup without a match gives an empty string. Explicit
 * paths, some of them to a file that does not exist, keep these tables independent of the machine.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mediatype/mediatype.h"

namespace mediatype {
namespace {

const std::string kData = std::string(MERIDIAN_TEST_DATA) + "/mediatype/";
// Must stay below kData: objects at namespace scope in one file are initialised in the order they
// are written.
const std::string kMissing = kData + "no-such-file";

struct Expect {
  const char* extension;
  const char* type;
};

void expectTypes(const TypeTable& table, const std::vector<Expect>& cases) {
  for (const Expect& c : cases) {
    EXPECT_EQ(table.Lookup(c.extension), c.type) << "extension " << c.extension;
  }
}

TEST(TypeTableTest, BuiltinsWithoutAnyHostFile) {
  TypeTable table({kMissing}, {kMissing});
  expectTypes(table, {{".html", "text/html; charset=utf-8"},
                      {".HTML", "text/html; charset=utf-8"},
                      {".Html", "text/html; charset=utf-8"},
                      {".JSON", "application/json"},
                      {".PNG", "image/png"},
                      {".js", "text/javascript; charset=utf-8"},
                      {".txt", ""},
                      {"", ""}});
}

TEST(TypeTableTest, Globs2LinesFollowTheFieldRules) {
  TypeTable table({kData + "globs2_first"}, {});
  expectTypes(table, {
                         {".md", "text/markdown; charset=utf-8"},  // first line wins
                         {".html", "text/html; charset=utf-8"},    // built-in kept
                         {".shout", "text/x-shout; charset=utf-8"},
                         {".latin", "text/x-latin; charset=ISO-8859-1"},
                         {".quoted", "application/x-quoted; name=\"a b; c\""},
                         {".flags", "text/x-flags; charset=utf-8"},
                         {".crlf", "application/x-crlf"},
                         {".UP", "application/x-upper"},
                         {".up", "application/x-upper"},
                         {".bad", ""},  // invalid media types
                         {".bad2", ""},
                         {".nostar", ""},
                         {".noweight", ""},
                         {".commented", ""},
                     });
}

TEST(TypeTableTest, NonAsciiExtensionLowersByUnicodeRules) {
  // The globs2 file opens, so mime_types_a is not read and the entry must come from globs2_first.
  // The query is lowered beyond ASCII, so .ÄBC and .äBc find the same type.
  TypeTable table({kData + "globs2_first"}, {kData + "mime_types_a"});
  EXPECT_EQ(table.Lookup(".ÄBC"), "application/x-umlaut");
  EXPECT_EQ(table.Lookup(".äBc"), "application/x-umlaut");
  EXPECT_EQ(table.Lookup(".ÖBC"), "");
}

TEST(TypeTableTest, InvalidUtf8BytesStayWhileLettersLower) {
  TypeTable table({kMissing}, {kData + "mime_types_a"});
  // The escape is octal because a hex one would take the A, B and C after it as further digits.
  EXPECT_EQ(table.Lookup(".\377ABC"), "application/x-raw");
}

TEST(TypeTableTest, OnlyTheFirstGlobs2ThatOpensIsReadAndMimeTypesNot) {
  // The missing path is passed over, globs2_first is read and the search ends there, so .other
  // stays unknown. The .js row keeps its built-in type because no mime.types file is read.
  TypeTable table({kMissing, kData + "globs2_first", kData + "globs2_second"},
                  {kData + "mime_types_a"});
  expectTypes(table, {{".md", "text/markdown; charset=utf-8"},
                      {".other", ""},
                      {".aa", ""},
                      {".js", "text/javascript; charset=utf-8"}});
}

TEST(TypeTableTest, MimeTypesLinesFollowTheFieldRules) {
  TypeTable table({kMissing}, {kData + "mime_types_a", kMissing, kData + "mime_types_b"});
  // mime_types_b replaces .shared from mime_types_a, in a last line without a line feed.
  expectTypes(table, {{".js", "application/javascript"},  // replaces the built-in
                      {".aa", "text/x-a; charset=utf-8"},
                      {".shared", "text/x-b; charset=utf-8"},
                      {".caps", "text/x-caps; charset=utf-8"},
                      {".indented", "application/x-indented"},
                      {".tail1", "application/x-tail"},
                      {".tail2", ""},  // a field beginning with '#' ends the line
                      {".tail3", ""},
                      {".commented", ""},
                      {".badext", ""},
                      {".html", "text/html; charset=utf-8"}});
}

TEST(TypeTableTest, LineOverLimitIsDroppedAndReadingGoesOn) {
  constexpr size_t kLineLimit = 64 * 1024;
  const std::string fitsPrefix = "application/x-fits ";
  // The prefix has 19 bytes, so 65536 - 19 = 65517 letters make a line of exactly 65536 bytes
  // without its line feed, which is kept. The next line has one byte more and is dropped whole,
  // yet the line after it is still read.
  const std::string fits(kLineLimit - fitsPrefix.size(), 'f');
  const std::string overPrefix = "application/x-over ";
  const std::string over(kLineLimit + 1 - overPrefix.size(), 'o');
  const std::string path = testing::TempDir() + "mediatype_long_lines";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the table opens it.
  std::ofstream(path) << fitsPrefix << fits << "\n"
                      << overPrefix << over << "\n"
                      << "application/x-after after\n";

  TypeTable table({kMissing}, {path});
  EXPECT_EQ(table.Lookup("." + fits), "application/x-fits");
  EXPECT_EQ(table.Lookup("." + over), "");
  EXPECT_EQ(table.Lookup(".after"), "application/x-after");
  std::remove(path.c_str());
}

TEST(TypeTableTest, MovedTableKeepsItsEntries) {
  TypeTable from({kData + "globs2_first"}, {});
  TypeTable to(std::move(from));
  EXPECT_EQ(to.Lookup(".md"), "text/markdown; charset=utf-8");
  // The source of a move can still be asked, but its entry has gone over to the new table.
  EXPECT_EQ(from.Lookup(".md"), "");  // NOLINT(bugprone-use-after-move)
}

TEST(TypeByExtensionTest, HostTableKnowsTheBuiltins) {
  // TypeByExtension takes no paths, so the test asks only for two built-in types and the empty
  // extension.
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(TypeByExtension(""), "");
}

}  // namespace
}  // namespace mediatype
