/*
 * Pins down how request paths are escaped, decoded, cleaned and put back together into a request
 * target, mostly through tables of input and expected output. Two tests go beyond tables: one
 * sends every byte value through escaping and back, the other compares the clean-path check with
 * real cleaning on thousands of generated paths. The last tests parse whole request heads, or fill
 * in a request by hand, to see when the path is reproduced as it was sent and when it is escaped
 * afresh from its decoded form.
 */
#include "httpserver/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/parser.h"
#include "httpserver/request.h"
#include "httpserver/router.h"

namespace httpserver {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Bytes outside the unreserved and path-delimiter set become uppercase %XX, one byte at a time, so
// the two bytes of an accented letter give two escapes. The s suffix on the NUL row keeps the
// string from ending at that byte.
TEST(EscapePathTest, Table) {
  const Pairs cases = {
      {"", ""},
      {"/plain/Path-09", "/plain/Path-09"},
      {"/-._~$&+,/:;=@", "/-._~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/a?b", "/a%3Fb"},
      {"/a#b", "/a%23b"},
      {"/100%", "/100%25"},
      {"/!'()*", "/%21%27%28%29%2A"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/nul\0x"s, "/nul%00x"},
      {"/tab\t\r\n", "/tab%09%0D%0A"},
      {"/\x7f\xff", "/%7F%FF"},
  };
  for (const auto& [in, want] : cases) {
    // Quotes and escapes the input, so that NUL and other unprintable bytes show up in a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(EscapePath(in), want);
  }
}

TEST(EscapePathTest, RoundTripsThroughUnescape) {
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would never end.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string escaped = EscapePath(all);
  EXPECT_TRUE(ValidEncodedPath(escaped));
  EXPECT_EQ(UnescapePath(escaped), all);
}

// Accepts more than EscapePath produces: !'()* may stand bare here, though EscapePath encodes
// them, and hex digits may be of either case.
TEST(ValidEncodedPathTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"/a%20b", true},
      {"/a!'()*", true},
      {"/-._~$&+,/:;=@", true},
      {"/%c3%A9", true},
      {"/a b", false},
      {"/a%2", false},
      {"/a%", false},
      {"/a%zz", false},
      {"/a%g0", false},
      {"/caf\xc3\xa9", false},
      {"/a?b", false},
      {"/a#b", false},
      {"/a\"b", false},
      {"/a<b", false},
      {"/a\0b"s, false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(ValidEncodedPath(in), want);
  }
}

// Decoding is a single pass over path rules, not form rules: a plus stays a plus, and %2F turns
// into an ordinary slash. One malformed escape rejects the whole input.
TEST(UnescapePathTest, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"/plain", "/plain"},
      {"/a%20b", "/a b"},
      {"%41%42", "AB"},
      {"/%e9%C3", "/\xe9\xc3"},
      {"/%00", "/\0"s},
      {"/a+b", "/a+b"},
      {"/%2e%2E", "/.."},
      {"/%2F", "//"},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"a%", std::nullopt},
      {"/a%2", std::nullopt},
      {"%%", std::nullopt},
      {"%%41", std::nullopt},
      {"%g0", std::nullopt},
      {"%0g", std::nullopt},
      {"% 1", std::nullopt},
  };
  // Shared by all rows on purpose: each success must replace what the previous row left, not
  // append to it. After a failure the contents are not checked.
  std::string reused = "left over from an earlier request";
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(UnescapePath(in), want);
    EXPECT_EQ(UnescapePathTo(in, reused), want.has_value());
    if (want) {
      EXPECT_EQ(reused, *want);
    }
  }
}

// Both results fit in the reserved 64 bytes, so an unchanged data pointer shows that the string
// was reused and not replaced by a new one.
TEST(UnescapePathTest, IntoKeepsTheCallersMemory) {
  std::string out;
  out.reserve(64);
  const char* memory = out.data();
  ASSERT_TRUE(UnescapePathTo("/a%20b/c", out));
  EXPECT_EQ(out, "/a b/c");
  ASSERT_TRUE(UnescapePathTo("/x", out));
  EXPECT_EQ(out, "/x");
  EXPECT_EQ(out.data(), memory);
}

// A single trailing slash counts as clean, and dots matter only when a whole segment is "." or
// "..", so "/.a/..b/c.." passes.
TEST(IsCleanPathTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},          {"/a", true},        {"/a/", true},      {"/a/b.c", true},
      {"/.a/..b/c..", true}, {"", false},         {"a", false},       {"//", false},
      {"/a//b", false},     {"/a//", false},     {"/.", false},      {"/./", false},
      {"/..", false},       {"/a/..", false},    {"/a/../", false},  {"/a/./b", false},
      {"./a", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsCleanPath(in), want) << in;
}

// Every path over the bytes that matter agrees with what cleaning a request path does.
TEST(IsCleanPathTest, AgreesWithCleaningOnEveryShortPath) {
  constexpr std::string_view kAlphabet = "/.a";
  std::vector<std::string> paths = {""};
  for (size_t length = 1; length <= 7; ++length) {
    std::vector<std::string> longer;
    for (const std::string& p : paths) {
      // Extends only the paths of the previous length; without this, shorter ones would be
      // extended again and produce duplicates.
      if (p.size() != length - 1) continue;
      for (char c : kAlphabet) longer.push_back(p + c);
    }
    // Appended only after the loop over paths has finished, because growing the vector during it
    // would invalidate the iteration.
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  // Guards against a generator that yields too little: lengths 0 to 7 over three characters give 1
  // + 3 + 9 + ... + 2187 = 3280 paths.
  ASSERT_GT(paths.size(), 3000u);
  for (const std::string& p : paths) {
    EXPECT_EQ(IsCleanPath(p), CleanRequestPath(p) == p) << testing::PrintToString(p);
  }
}

// The result is always rooted, and ".." at the root is dropped: "/a/b/c/../../d" loses c, then b,
// and ends as "/a/d". Unlike a clean request path, it loses its trailing slash, so "/a/" becomes
// "/a".
TEST(CleanPathTest, Table) {
  const Pairs cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b", "/a/b"},
      {"/a/", "/a"},
      {"//", "/"},
      {"//a//b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/c/../../d", "/a/d"},
      {"/../a", "/a"},
      {"/../../..", "/"},
      {"/a/../..", "/"},
      {"/.", "/"},
      {"/...", "/..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

// With no root to stop at, a ".." that has nothing left to cancel is kept: in "a/../.." the first
// cancels a and the second remains. An input that starts with a slash stays rooted, and an empty
// result is written as ".".
TEST(CleanRelativePathTest, Table) {
  const Pairs cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./" "/a/b", "a/b"},
      {"a/./b/", "a/b"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"/a/../b", "/b"},
      {"/..", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanRelativePath(in), want);
  }
}

// Existing entities are not recognised, so "&amp;" is escaped again; escaping twice therefore
// changes the text. Bytes outside ASCII pass through untouched.
TEST(HTMLEscapeTest, Table) {
  const Pairs cases = {
      {"", ""},
      {"plain /a?b=c", "plain /a?b=c"},
      {"<a href=\"x\">'&'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HTMLEscape(in), want);
  }
}

// A bare "?" with nothing after it must survive, so an empty query is kept distinct from no query
// at all.
TEST(RequestURITest, FromParsedTargets) {
  const Pairs cases = {
      {"/a%20b?x=1", "/a%20b?x=1"},
      {"/a%41", "/a%41"},  // a valid escaping is kept as sent, not re-encoded
      {"/a%2fb", "/a%2fb"},
      {"/a?", "/a?"},
      {"/a", "/a"},
      {"/a\"b", "/a%22b"},  // not a valid escaping: the decoded path is escaped anew
      {"/caf\xc3\xa9?q", "/caf%C3%A9?q"},
      {"*", "*"},
      {"http://example.com:8080/p%20q?z", "http://example.com:8080/p%20q?z"},
      {"http://example.com?q", "http://example.com?q"},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    // OPTIONS is the method for which HTTP allows the "*" target, so one request line serves all
    // rows.
    const std::string head = "OPTIONS " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    Request r;
    ASSERT_EQ(ParseRequestHead(head, r).status, HeadResult::Status::kComplete);
    EXPECT_EQ(r.RequestURI(), want);
  }
}

// Covers a request filled in by hand, where only the decoded path is set. Its "?" comes out as
// %3F, so it can't be mistaken for the start of the query.
TEST(RequestURITest, PathWithoutRawFormIsEscaped) {
  Request r;
  r.path = "/a b/c?d";
  EXPECT_EQ(r.RequestURI(), "/a%20b/c%3Fd");
  EXPECT_EQ(r.EscapedPath(), "/a%20b/c%3Fd");

  // A raw form that does not decode to the path is not trusted.
  r.rawPath = "/other";
  // "/other" is a valid escaping, but it decodes to something other than "/a b/c?d", so the path
  // wins.
  EXPECT_EQ(r.EscapedPath(), "/a%20b/c%3Fd");
  r.rawQuery = "k=v";
  EXPECT_EQ(r.RequestURI(), "/a%20b/c%3Fd?k=v");
}

}  // namespace
}  // namespace httpserver
