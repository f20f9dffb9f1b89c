/*
 * Checks the evaluation of HTTP conditional request fields: scanning and comparing entity tags,
 * then If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since and If-Range. Most cases
 * are table rows: requestWith builds a request with at most one field, and the check under test
 * weighs it against the response's ETag or the file's modification time. The answer has three
 * values: kNone means the field is absent or does not apply, while kTrue and kFalse say whether
 * its condition holds.
 */
#include "fileserver/conditional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/recorder.h"

namespace fileserver {
namespace {

using httpserver::HeaderMap;
using httpserver::Request;

constexpr ModTime kModTime{1700000000, 500000000};  // Tue, 14 Nov 2023 22:13:20.5 GMT
constexpr ModTime kEpoch{0, 0};

// An empty name adds no field at all, which is how the absent cases are made. An empty value with
// a name still adds the field.
Request requestWith(std::string_view method, std::string_view name, std::string_view value) {
  Request r;
  r.method = method;
  if (!name.empty()) r.fields.push_back({name, value});
  return r;
}

TEST(ScanETagTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> tag;
    // What is left after the tag, with its blanks and comma untouched, so that a list can be
    // scanned on from there. It is compared only when a tag was found.
    std::string rest;
  } cases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {"  W/\"abc\" , \"x\"", "W/\"abc\"", " , \"x\""},
      {"\"\"", "\"\"", ""},
      {"\"a\x80\xff\"", "\"a\x80\xff\"", ""},  // obs-text is allowed
      {"\"", std::nullopt, ""},
      {"W/", std::nullopt, ""},
      {"W/x", std::nullopt, ""},
      {"abc", std::nullopt, ""},
      {"\"ab c\"", std::nullopt, ""},
      {"\"a\x7f\"", std::nullopt, ""},
      {"\"abc", std::nullopt, ""},
      {"w/\"abc\"", std::nullopt, ""},  // the weak mark is case-sensitive
  };
  for (const Case& c : cases) {
    auto got = ScanETag(c.text);
    // ASSERT stops the test on a mismatch, so the code below never reads an empty optional.
    ASSERT_EQ(got.has_value(), c.tag.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->tag, *c.tag) << c.text;
    EXPECT_EQ(got->rest, c.rest) << c.text;
  }
}

TEST(ETagCompareTest, StrongAndWeak) {
  struct Case {
    const char* a;
    const char* b;
    // Strong comparison fails as soon as a weak mark is present, even between identical tags. Weak
    // comparison disregards the mark, so W/"a" matches "a". Two empty strings match weakly but not
    // strongly, as neither is a quoted tag.
    bool strong;
    bool weak;
  } cases[] = {
      {"\"a\"", "\"a\"", true, true},
      {"W/\"a\"", "W/\"a\"", false, true},
      {"W/\"a\"", "\"a\"", false, true},
      {"\"a\"", "\"b\"", false, false},
      {"", "", false, true},
      {"\"a\"", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ETagStrongMatch(c.a, c.b), c.strong) << c.a << " vs " << c.b;
    EXPECT_EQ(ETagWeakMatch(c.a, c.b), c.weak) << c.a << " vs " << c.b;
  }
}

TEST(TagListTest, IfMatchAndIfNoneMatch) {
  struct Case {
    const char* list;  // nullptr: field absent
    const char* etag;  // the answer's Etag
    // If-Match compares strongly and If-None-Match weakly, so W/"x" against "x" fails both
    // conditions. Scanning stops at the first malformed entry: in "a", garbage, "x" the matching
    // last tag is never reached. A list of nothing but commas and blanks is present and matches
    // nothing, whereas an empty value counts as absent.
    Condition ifMatch;
    Condition ifNoneMatch;
  } cases[] = {
      {nullptr, "", Condition::kNone, Condition::kNone},
      {"", "", Condition::kNone, Condition::kNone},
      {"*", "", Condition::kTrue, Condition::kFalse},
      {"\"x\"", "", Condition::kFalse, Condition::kTrue},
      {"\"x\"", "\"x\"", Condition::kTrue, Condition::kFalse},
      {"W/\"x\"", "\"x\"", Condition::kFalse, Condition::kFalse},
      {"\"a\", \"x\"", "\"x\"", Condition::kTrue, Condition::kFalse},
      {",, \"a\" ,\"x\"", "\"x\"", Condition::kTrue, Condition::kFalse},
      {"\"a\", *", "", Condition::kTrue, Condition::kFalse},
      {"garbage", "\"x\"", Condition::kFalse, Condition::kTrue},
      {"\"a\", garbage, \"x\"", "\"x\"", Condition::kFalse, Condition::kTrue},
      {" , ", "", Condition::kFalse, Condition::kTrue},
  };
  for (const Case& c : cases) {
    HeaderMap response;
    // An empty etag in the row means the response has no ETag field. A "*" matches even then.
    if (*c.etag) response.Set("ETag", c.etag);
    const char* shown = c.list ? c.list : "(absent)";
    Request im = requestWith("GET", c.list ? "If-Match" : "", c.list ? c.list : "");
    // The field name is in lower case here, so the lookup has to disregard case.
    Request inm = requestWith("GET", c.list ? "if-none-match" : "", c.list ? c.list : "");
    EXPECT_EQ(CheckIfMatch(response, im), c.ifMatch) << shown;
    EXPECT_EQ(CheckIfNoneMatch(response, inm), c.ifNoneMatch) << shown;
  }
}

TEST(DateConditionTest, Table) {
  struct Case {
    const char* name;
    const char* method;
    const char* date;
    ModTime modtime;
    // kFalse means the file has not changed since the date. The file's time is cut to whole
    // seconds first, as HTTP dates carry no fractions; otherwise 20.5 would count as later than 20
    // and a client sending back the exact date would be told of a change.
    Condition ifModifiedSince;
    Condition ifUnmodifiedSince;
    // A date here must equal the file's time, so one second later is kFalse although
    // If-Unmodified-Since accepts it. A date that cannot be parsed is kFalse too, not kNone as in
    // the other two columns.
    Condition ifRange;
  } cases[] = {
      // The half second of the file's time is ignored throughout.
      {"Equal", "GET", "Tue, 14 Nov 2023 22:13:20 GMT", kModTime, Condition::kFalse,
       Condition::kTrue, Condition::kTrue},
      {"OneSecondEarlier", "GET", "Tue, 14 Nov 2023 22:13:19 GMT", kModTime, Condition::kTrue,
       Condition::kFalse, Condition::kFalse},
      {"OneSecondLater", "HEAD", "Tue, 14 Nov 2023 22:13:21 GMT", kModTime, Condition::kFalse,
       Condition::kTrue, Condition::kFalse},
      {"Rfc850Form", "GET", "Tuesday, 14-Nov-23 22:13:20 GMT", kModTime, Condition::kFalse,
       Condition::kTrue, Condition::kTrue},
      {"AsctimeForm", "GET", "Tue Nov 14 22:13:20 2023", kModTime, Condition::kFalse,
       Condition::kTrue, Condition::kTrue},
      {"Unparsable", "GET", "yesterday", kModTime, Condition::kNone, Condition::kNone,
       Condition::kFalse},
      {"NotGmt", "GET", "Tue, 14 Nov 2023 22:13:20 UTC", kModTime, Condition::kNone,
       Condition::kNone, Condition::kFalse},
      {"EpochFileTime", "GET", "Tue, 14 Nov 2023 22:13:20 GMT", kEpoch, Condition::kNone,
       Condition::kNone, Condition::kFalse},
      // Only GET and HEAD are answered on dates of modification or by If-Range.
      {"PostIgnoresModifiedSince", "POST", "Tue, 14 Nov 2023 22:13:20 GMT", kModTime,
       Condition::kNone, Condition::kTrue, Condition::kNone},
      {"LowerCaseGetIsAnotherMethod", "get", "Tue, 14 Nov 2023 22:13:20 GMT", kModTime,
       Condition::kNone, Condition::kTrue, Condition::kNone},
  };
  // Left without an ETag: the If-Range values in this table are dates, to be judged by the
  // modification time alone.
  HeaderMap response;
  for (const Case& c : cases) {
    EXPECT_EQ(CheckIfModifiedSince(requestWith(c.method, "If-Modified-Since", c.date), c.modtime),
              c.ifModifiedSince)
        << c.name;
    EXPECT_EQ(
        CheckIfUnmodifiedSince(requestWith(c.method, "If-Unmodified-Since", c.date), c.modtime),
        c.ifUnmodifiedSince)
        << c.name;
    EXPECT_EQ(CheckIfRange(response, requestWith(c.method, "If-Range", c.date), c.modtime),
              c.ifRange)
        << c.name;
  }
}

TEST(DateConditionTest, AbsentOrEmptyFieldsAreNone) {
  Request none = requestWith("GET", "", "");
  // A field that is present but empty is treated like an absent one, not like a date that fails to
  // parse.
  Request empty = requestWith("GET", "If-Modified-Since", "");
  HeaderMap response;
  EXPECT_EQ(CheckIfModifiedSince(none, kModTime), Condition::kNone);
  EXPECT_EQ(CheckIfModifiedSince(empty, kModTime), Condition::kNone);
  EXPECT_EQ(CheckIfUnmodifiedSince(none, kModTime), Condition::kNone);
  EXPECT_EQ(CheckIfRange(response, none, kModTime), Condition::kNone);
}

TEST(IfRangeTest, EntityTagsMustMatchStrongly) {
  HeaderMap response;
  response.Set("Etag", "\"v1\"");
  EXPECT_EQ(CheckIfRange(response, requestWith("GET", "If-Range", "\"v1\""), kModTime),
            Condition::kTrue);
  // The weak form of the same tag is refused, because parts of a file may only be joined when the
  // bytes are known to be identical.
  EXPECT_EQ(CheckIfRange(response, requestWith("GET", "If-Range", "W/\"v1\""), kModTime),
            Condition::kFalse);
  EXPECT_EQ(CheckIfRange(response, requestWith("GET", "If-Range", "\"v2\""), kModTime),
            Condition::kFalse);
}

TEST(ModTimeTest, UnspecifiedTimes) {
  EXPECT_TRUE(kEpoch.Unspecified());
  // The epoch and the zero time are different values. Both count as unspecified, but IsZero holds
  // only for the second. One nanosecond past the epoch is already a specified time.
  EXPECT_FALSE(kEpoch.IsZero());
  EXPECT_TRUE((ModTime{-62135596800, 0}).IsZero());
  EXPECT_TRUE((ModTime{-62135596800, 0}).Unspecified());
  EXPECT_FALSE((ModTime{0, 1}).Unspecified());
  EXPECT_FALSE(kModTime.Unspecified());
}

}  // namespace
}  // namespace fileserver
