/*
 * Feeds raw request heads through the real parser and router, then checks which handler ran, with
 * which path, and what answer was written. The path of a case is text to Request, Request to
 * router_.ServeHTTP, and from there either to a recording handler or to an answer the router makes
 * itself. Handlers append to calls_, which belongs to the fixture, while the answer lands in a
 * ResponseRecorder. Tests that dispatch several heads empty calls_ before each one, since they
 * compare the whole vector. Path cleaning is also checked directly, without a router.
 */
#include "httpserver/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpserver/parser.h"
#include "support/coro.h"
#include "support/recorder.h"

namespace httpserver {
namespace {

using testing_support::ResponseRecorder;

// Notes which handler ran; writes its name so a test can see the answer came from it.
class RecordingHandler final : public Handler {
 public:
  // Keeps a reference to the caller's vector, so that vector must outlive every request served by
  // this handler.
  RecordingHandler(std::string name, std::vector<std::string>& calls)
      : name_(std::move(name)), calls_(calls) {}
  base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    // Uses the decoded path without the query: "/get%74ime" and "/gettime?x=1" are both recorded
    // as "gettime /gettime".
    calls_.push_back(name_ + " " + r.path);
    // No status is set here, so the 200 expected in the dispatch table is what results from a
    // plain write.
    co_await w.Write(name_);
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

class RouterTest : public ::testing::Test {
 protected:
  // Handle returns an error code that is false on success. "/gettime" and "/second" match only
  // that exact path, whereas "/" ends in a slash and catches whatever no longer pattern takes.
  void SetUp() override {
    ASSERT_FALSE(router_.Handle("/gettime", std::make_unique<RecordingHandler>("gettime", calls_)));
    ASSERT_FALSE(router_.Handle("/second", std::make_unique<RecordingHandler>("second", calls_)));
    ASSERT_FALSE(router_.Handle("/", std::make_unique<RecordingHandler>("resource", calls_)));
  }

  // Parses `head` (kept alive by the caller) and dispatches it.
  ResponseRecorder dispatch(const std::string& head) {
    Request r;
    HeadResult res = ParseRequestHead(head, r);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns a recorder. After a failed parse the request is therefore still
    // dispatched.
    EXPECT_EQ(res.status, HeadResult::Status::kComplete) << testing::PrintToString(head);
    ResponseRecorder w;
    // The router's task has to finish before this function returns, as it works on the locals w
    // and r.
    testing_support::RunSync(router_.ServeHTTP(w, r));
    return w;
  }

  // Members are destroyed in reverse order, so calls_ goes before the handlers owned by router_. A
  // handler's destructor must not touch its calls_ reference.
  Router router_;
  std::vector<std::string> calls_;
};

struct DispatchCase {
  std::string requestLine;  // method, target and version
  std::string handledBy;    // "<handler> <path>", or "" when the router answers itself
  int status;
};

TEST_F(RouterTest, DispatchTable) {
  // Methods, even unknown ones, do not affect matching, but case and a trailing slash do:
  // "/GETTIME" and "/gettime/" fall to "/". CONNECT paths are not cleaned, so "CONNECT //gettime"
  // reaches "/" unchanged where GET gets a 301. A host:port target matches no pattern, not even
  // "/".
  const std::vector<DispatchCase> cases = {
      {"GET /gettime HTTP/1.1", "gettime /gettime", 200},
      {"GET /gettime?x=1 HTTP/1.1", "gettime /gettime", 200},
      {"GET /get%74ime HTTP/1.1", "gettime /gettime", 200},
      {"GET /second HTTP/1.0", "second /second", 200},
      {"POST /gettime HTTP/1.1", "gettime /gettime", 200},
      {"DELETE /gettime HTTP/1.1", "gettime /gettime", 200},
      {"OPTIONS /gettime HTTP/1.1", "gettime /gettime", 200},
      {"BREW /gettime HTTP/1.1", "gettime /gettime", 200},
      {"GET /gettime/ HTTP/1.1", "resource /gettime/", 200},
      {"GET /GETTIME HTTP/1.1", "resource /GETTIME", 200},
      {"GET /gettime/x HTTP/1.1", "resource /gettime/x", 200},
      {"GET /style.css HTTP/1.1", "resource /style.css", 200},
      {"GET / HTTP/1.1", "resource /", 200},
      {"GET http://other.example/gettime HTTP/1.1", "gettime /gettime", 200},
      {"CONNECT /gettime HTTP/1.1", "gettime /gettime", 200},
      {"CONNECT //gettime HTTP/1.1", "resource //gettime", 200},
      {"CONNECT /x/../gettime HTTP/1.1", "resource /x/../gettime", 200},
      {"CONNECT 10.0.0.1:443 HTTP/1.1", "", 404},
      {"GET //gettime HTTP/1.1", "", 301},
      {"GET /x/../second HTTP/1.1", "", 301},
      {"GET /%2e%2e/second HTTP/1.1", "", 301},
      {"OPTIONS * HTTP/1.1", "", 200},
      {"GET * HTTP/1.1", "", 400},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.requestLine);
    calls_.clear();
    const std::string head = c.requestLine + "\r\nHost: h\r\n\r\n";
    ResponseRecorder w = dispatch(head);
    if (c.handledBy.empty()) {
      EXPECT_TRUE(calls_.empty());
    } else {
      // Comparing the whole vector also proves that exactly one handler ran, and only once.
      EXPECT_EQ(calls_, std::vector<std::string>{c.handledBy});
    }
    EXPECT_EQ(w.status, c.status);
  }
}

TEST_F(RouterTest, LongestSubtreePatternWins) {
  // Shorter patterns are registered first, so a router that took the first match would fail here.
  // "/static/deep/x" fits "/", "/static/" and "/static/deep/", and the last must win. "/staticx"
  // lacks the slash after "static" and so falls to "/".
  ASSERT_FALSE(router_.Handle("/static/", std::make_unique<RecordingHandler>("static", calls_)));
  ASSERT_FALSE(router_.Handle("/static/deep/", std::make_unique<RecordingHandler>("deep", calls_)));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/static/a.css", "static /static/a.css"},
      {"/static/", "static /static/"},
      {"/static/deep/x", "deep /static/deep/x"},
      {"/staticx", "resource /staticx"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    calls_.clear();
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    dispatch(head);
    EXPECT_EQ(calls_, std::vector<std::string>{want});
  }
}

TEST_F(RouterTest, NotFoundAnswer) {
  Router empty;
  Request r;
  const std::string head = "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(ParseRequestHead(head, r).status, HeadResult::Status::kComplete);
  ResponseRecorder w;
  // Uses the populated fixture router: the 404 must come even though "/" is registered.
  testing_support::RunSync(router_.ServeHTTP(w, r));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Result().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_TRUE(calls_.empty());

  // A router with no patterns at all answers every path the same way.
  const std::string head2 = "GET /anything HTTP/1.1\r\nHost: h\r\n\r\n";
  Request r2;
  ASSERT_EQ(ParseRequestHead(head2, r2).status, HeadResult::Status::kComplete);
  ResponseRecorder w2;
  testing_support::RunSync(empty.ServeHTTP(w2, r2));
  EXPECT_EQ(w2.status, 404);
  EXPECT_EQ(w2.body, "404 page not found\n");
}

struct RedirectCase {
  const char* name;
  std::string requestLine;
  std::string location;
  std::string contentType;  // "" when the answer has none
  std::string body;
};

TEST_F(RouterTest, CleaningRedirects) {
  // Starts with the quote that closes the href, so each expected body is the opening of the link,
  // the escaped target, then this tail.
  const std::string moved = "\">Moved Permanently</a>.\n\n";
  // GET gets a type and a body, HEAD the type alone, POST and PUT neither. The path is decoded,
  // cleaned and escaped again, so "%3F" must stay escaped or it would begin a query. The query is
  // carried over, with high bytes turned into lowercase hex in Location only, while the body keeps
  // them raw and escapes HTML characters such as "&" and the single quote.
  const std::vector<RedirectCase> cases = {
      {"GetWithQuery", "GET //gettime?x=1 HTTP/1.1", "/gettime?x=1", "text/html; charset=utf-8",
       "<a href=\"/gettime?x=1" + moved},
      {"PostNoTypeNoBody", "POST //gettime?x=1 HTTP/1.1", "/gettime?x=1", "", ""},
      {"HeadTypeButNoBody", "HEAD //gettime?x=1 HTTP/1.1", "/gettime?x=1",
       "text/html; charset=utf-8", ""},
      {"DotDotSegment", "GET /x/../second HTTP/1.1", "/second", "text/html; charset=utf-8",
       "<a href=\"/second" + moved},
      {"DotSegment", "GET /./second HTTP/1.1", "/second", "text/html; charset=utf-8",
       "<a href=\"/second" + moved},
      {"EscapedDotDot", "GET /%2e%2e/second HTTP/1.1", "/second", "text/html; charset=utf-8",
       "<a href=\"/second" + moved},
      {"SpaceReEscaped", "GET /a%20b//c HTTP/1.1", "/a%20b/c", "text/html; charset=utf-8",
       "<a href=\"/a%20b/c" + moved},
      {"EscapedQuestionMarkStaysEscaped", "GET //a%3Fb HTTP/1.1", "/a%3Fb",
       "text/html; charset=utf-8", "<a href=\"/a%3Fb" + moved},
      {"TrailingSlashKept", "GET /a//b/ HTTP/1.1", "/a/b/", "text/html; charset=utf-8",
       "<a href=\"/a/b/" + moved},
      {"BareQuestionMarkDropped", "GET //a? HTTP/1.1", "/a", "text/html; charset=utf-8",
       "<a href=\"/a" + moved},
      {"AmpersandInBodyEscaped", "GET //a?x=1&y='2' HTTP/1.1", "/a?x=1&y='2'",
       "text/html; charset=utf-8", "<a href=\"/a?x=1&amp;y=&#39;2&#39;" + moved},
      {"HighBytesInQueryLowerHexInLocation", "GET //a?q=\xc3\xa9 HTTP/1.1", "/a?q=%c3%a9",
       "text/html; charset=utf-8", "<a href=\"/a?q=\xc3\xa9" + moved},
      {"PutWithoutQuery", "PUT /./x HTTP/1.1", "/x", "", ""},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    const std::string head = c.requestLine + "\r\nHost: h\r\n\r\n";
    ResponseRecorder w = dispatch(head);
    EXPECT_TRUE(calls_.empty()) << "no handler runs for a cleaning redirect";
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.Result().Get("Location"), c.location);
    // Get gives "" for a missing header, so Has is needed to tell an absent Content-Type from an
    // empty one.
    EXPECT_EQ(w.Result().Has("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(w.Result().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.body, c.body);
  }
}

struct AsteriskCase {
  std::string requestLine;
  int status;
  std::string contentLength;  // "" when not set
  std::string connection;     // "" when not set
};

TEST_F(RouterTest, AsteriskTarget) {
  // Only OPTIONS is accepted for "*", and its empty answer states a length of 0. The 400 answers
  // carry "Connection: close", except for HTTP/1.0 requests.
  const std::vector<AsteriskCase> cases = {
      {"OPTIONS * HTTP/1.1", 200, "0", ""},
      {"OPTIONS * HTTP/1.0", 200, "0", ""},
      {"GET * HTTP/1.1", 400, "", "close"},
      {"POST * HTTP/1.1", 400, "", "close"},
      {"GET * HTTP/1.0", 400, "", ""},
      {"PRI * HTTP/2.0", 400, "", "close"},
  };
  for (const AsteriskCase& c : cases) {
    SCOPED_TRACE(c.requestLine);
    calls_.clear();
    const std::string head = c.requestLine + "\r\nHost: h\r\n\r\n";
    ResponseRecorder w = dispatch(head);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Result().Get("Content-Length"), c.contentLength);
    EXPECT_EQ(w.Result().Get("Connection"), c.connection);
    EXPECT_EQ(w.body, "");
  }
}

TEST(CleanRequestPathTest, Table) {
  // The result starts with a slash and keeps a trailing one, but a final ".." leaves none:
  // "/a/b/.." gives "/a", "/a/b/../" gives "/a/". A ".." at the root is dropped. In
  // "/a/../../b/./c/" the first ".." removes "a", the second has nothing to remove, "." vanishes,
  // and "/b/c/" remains. Names that merely contain dots, such as "..." and "..b", are ordinary
  // segments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//gettime", "/gettime"},   {"/./gettime", "/gettime"}, {"/x/../gettime", "/gettime"},
      {"/a//b/", "/a/b/"},         {"/..", "/"},               {"", "/"},
      {"a/b", "/a/b"},             {"/", "/"},                 {"/gettime", "/gettime"},
      {"/a/b/..", "/a"},           {"/a/b/../", "/a/"},        {"/../../a", "/a"},
      {"/a/./", "/a/"},            {"/.//", "/"},              {"///", "/"},
      {"/a/../../b/./c/", "/b/c/"}, {"/...", "/..."},          {"/a/..b", "/a/..b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanRequestPath(in), want);
  }
}

// A second registration of a taken pattern used to free the first handler while the
// subtree list still pointed at it.
TEST_F(RouterTest, TakenPatternIsRefusedAndFirstHandlerStays) {
  // Covers one subtree pattern and one exact pattern.
  for (const char* pattern : {"/", "/gettime"}) {
    SCOPED_TRACE(pattern);
    // Equality of error codes compares the category as well as the value, so the router must
    // report file_exists in the generic category.
    EXPECT_EQ(router_.Handle(pattern, std::make_unique<RecordingHandler>("second try", calls_)),
              std::make_error_code(std::errc::file_exists));
  }
  // Had the refused handler replaced the first, the recorded call would begin with "second try".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/gettime", "gettime /gettime"},
      {"/other", "resource /other"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    calls_.clear();
    // The temporary head lives until the end of this full statement, which is long enough because
    // dispatch finishes the request before returning.
    ResponseRecorder w = dispatch("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(calls_, std::vector<std::string>{want});
  }
}

}  // namespace
}  // namespace httpserver
