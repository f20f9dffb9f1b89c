/*
 * Runs media type strings through the parser and checks whether they are accepted, whether they
 * count as text and whether a charset parameter was seen. Letter case and outer blanks do not
 * matter, and a type without a slash is accepted too.
 */
#include "mediatype/media_type_syntax.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace mediatype {
namespace {

TEST(ParseMediaTypeTest, AcceptsOnlyRfc2045Syntax) {
  struct Case {
    std::string_view text;
    bool valid;
    bool isText;
    bool charset;
  };
  // Inside quotes a backslash takes the next character as it is, so in "a \" b; c" neither the
  // inner quote nor the semicolon ends the value, while "ends in a backslash\" never closes and is
  // rejected. Non-ASCII bytes are refused even when quoted.
  const std::vector<Case> cases = {
      {"text/plain", true, true, false},
      {"  TEXT/Plain  ", true, true, false},
      {"application", true, false, false},
      {"text", true, false, false},
      {"text/html; charset=UTF-8", true, true, true},
      {"text/html ;CharSet = \"utf-8\"", true, true, true},
      {"text/x-a; format=flowed; delsp=yes", true, true, false},
      {"application/x-q; name=\"a \\\" b; c\"", true, false, false},
      {"image/svg+xml", true, false, false},
      {"", false, false, false},
      {"/plain", false, false, false},
      {"text/", false, false, false},
      {"text/plain/extra", false, false, false},
      {"text plain", false, false, false},
      {"text/plain;", false, false, false},
      {"text/plain; charset", false, false, false},
      {"text/plain; charset=", false, false, false},
      {"text/plain; charset=a b", false, false, false},
      {"text/plain; name=\"open", false, false, false},
      {"text/plain; name=\"ends in a backslash\\\"", false, false, false},
      {"text/pl@in", false, false, false},
      {"text/pl\xC3\xA4in", false, false, false},
      {"text/plain; name=\"\xC3\xA4\"", false, false, false},
  };
  for (const Case& c : cases) {
    std::optional<MediaType> parsed = ParseMediaType(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    // Rejected rows have no parsed type to read, so their other two flags are not compared.
    if (!parsed) continue;
    EXPECT_EQ(parsed->IsText(), c.isText) << c.text;
    EXPECT_EQ(parsed->hasCharset, c.charset) << c.text;
  }
}

}  // namespace
}  // namespace mediatype
