#include "utils/gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "httpserver/request.h"
#include "support/coro.h"
#include "support/recorder.h"

namespace utils {
namespace {

using httpserver::Request;
using httpserver::RequestField;
using testing_support::ResponseRecorder;

constexpr size_t kStampBytes = 20;  // "2025/03/07 09:05:03 "

// Sends log lines into a pipe for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    base::SetLogDescriptor(fds_[1]);
  }
  ~LogCapture() {
    base::SetLogDescriptor(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  /// Every line logged so far, each without its time stamp.
  std::vector<std::string> Lines() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof(chunk))) > 0) all.append(chunk, n);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = all.substr(start, end + 1 - start);
      EXPECT_GT(line.size(), kStampBytes) << line;
      lines.push_back(line.size() > kStampBytes ? line.substr(kStampBytes) : line);
    }
    EXPECT_EQ(start, all.size()) << "unterminated log line";
    return lines;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct AuthCase {
  const char* name;
  std::string header;
  bool present;
  std::string user;
  std::string password;
};

TEST(ParseBasicAuth, TableOfAuthorizationValues) {
  const AuthCase cases[] = {
      {"valid", "Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"scheme upper case", "BASIC dXNlcjpwYXNz", true, "user", "pass"},
      {"scheme lower case", "basic dXNlcjpwYXNz", true, "user", "pass"},
      {"scheme mixed case", "bAsIc dXNlcjpwYXNz", true, "user", "pass"},
      {"one pad", "Basic dXNlcjpwYXNzMQ==", true, "user", "pass1"},
      {"two pads", "Basic dXNlcjpwYXNzMTI=", true, "user", "pass12"},
      {"password with colons", "Basic dTphOmI6", true, "u", "a:b:"},
      {"empty user", "Basic OnB3", true, "", "pw"},
      {"empty password", "Basic dXNlcjo=", true, "user", ""},
      {"both empty", "Basic Og==", true, "", ""},
      {"non-UTF-8 bytes", "Basic /zr+", true, "\xff", "\xfe"},
      // "u:" is dTo= and ":" is Og==; these differ only in the unused low bits.
      {"non-zero unused bits, one pad", "Basic dTp=", true, "u", ""},
      {"non-zero unused bits, two pads", "Basic Oh==", true, "", ""},
      {"two spaces after scheme", "Basic  dXNlcjpwYXNz", false, "", ""},
      {"tab instead of space", "Basic\tdXNlcjpwYXNz", false, "", ""},
      {"other scheme", "Bearer dXNlcjpwYXNz", false, "", ""},
      {"scheme alone", "Basic", false, "", ""},
      {"scheme and space only", "Basic ", false, "", ""},
      {"empty value", "", false, "", ""},
      {"missing pad", "Basic dXNlcjo", false, "", ""},
      {"missing second pad", "Basic dXNlcjpwYXNzMQ=", false, "", ""},
      {"pad in the middle", "Basic dX=lcjpw", false, "", ""},
      {"pad in an earlier group", "Basic Og==Og==", false, "", ""},
      {"three pads", "Basic YWRtaW46c===", false, "", ""},
      {"only pads", "Basic ====", false, "", ""},
      {"data after pad", "Basic dXNlcjo=x", false, "", ""},
      {"group after pad", "Basic dXNlcjo=Og==", false, "", ""},
      {"trailing space", "Basic dXNlcjpwYXNz ", false, "", ""},
      {"space inside", "Basic dXN cjpw", false, "", ""},
      {"line break inside", "Basic dXNlcjpw\r\nYXNz", false, "", ""},
      {"URL-safe alphabet", "Basic _zr-", false, "", ""},
      {"bad character", "Basic dXNl*jpwYXNz", false, "", ""},
      {"no colon", "Basic dXNlcnBhc3M=", false, "", ""},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBasicAuth(c.header);
    ASSERT_EQ(got.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

Request requestWith(std::vector<RequestField> fields) {
  Request r;
  r.method = "GET";
  r.target = "/ms?x=1";
  r.path = "/ms";
  r.rawPath = "/ms";
  r.rawQuery = "x=1";
  r.host = "example.com:8080";
  r.remoteAddr = "192.0.2.7:40000";
  r.fields = std::move(fields);
  return r;
}

bool runGate(ResponseRecorder& w, Request& r, std::string_view user, std::string_view pass) {
  bool passed = false;
  testing_support::RunSync(
      [&]() -> base::Task<void> { passed = co_await Gate(w, r, user, pass); });
  return passed;
}

void expectUnauthorized(const ResponseRecorder& w) {
  EXPECT_EQ(w.status, 401);
  const auto& h = w.Result();
  EXPECT_EQ(h.Get("Www-Authenticate"), "Basic realm=\"Restricted\"");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  bool canonical = false;
  for (const auto& [name, value] : h.Fields()) canonical |= name == "Www-Authenticate";
  EXPECT_TRUE(canonical) << "challenge must go out as Www-Authenticate";
  EXPECT_EQ(w.body, "Unauthorized\n");
}

void expectUntouched(const ResponseRecorder& w) {
  EXPECT_EQ(w.status, 0);
  EXPECT_FALSE(w.headerSent);
  EXPECT_EQ(w.writes, 0);
  EXPECT_TRUE(w.Result().Empty());
}

TEST(Gate, NoUserConfiguredPassesWhateverTheAuthorization) {
  const std::vector<std::vector<RequestField>> requests = {
      {},
      {{"Authorization", "garbage"}},
      {{"Authorization", "Basic !!!!"}},
      {{"Authorization", "Basic d3Jvbmc6d3Jvbmc="}},  // wrong:wrong
  };
  LogCapture log;
  for (const auto& fields : requests) {
    Request r = requestWith(fields);
    ResponseRecorder w;
    EXPECT_TRUE(runGate(w, r, "", "secret"));
    expectUntouched(w);
  }
  EXPECT_EQ(log.Lines().size(), requests.size());
}

TEST(Gate, RefusesWithTheChallengeAnswer) {
  // Configured pair: admin / s3cret.
  struct RefuseCase {
    const char* name;
    std::vector<RequestField> fields;
  };
  const RefuseCase cases[] = {
      {"missing field", {}},
      {"wrong user", {{"Authorization", "Basic cm9vdDpzM2NyZXQ="}}},            // root:s3cret
      {"wrong password", {{"Authorization", "Basic YWRtaW46c2VjcmV0"}}},        // admin:secret
      {"user differs in case", {{"Authorization", "Basic QWRtaW46czNjcmV0"}}},  // Admin:s3cret
      {"password prefix", {{"Authorization", "Basic YWRtaW46czNjcmU="}}},       // admin:s3cre
      {"password longer", {{"Authorization", "Basic YWRtaW46czNjcmV0eA=="}}},   // admin:s3cretx
      {"malformed", {{"Authorization", "Basic YWRtaW46czNjcmV0!"}}},
      {"other scheme", {{"Authorization", "Bearer YWRtaW46czNjcmV0"}}},
      {"only the first field counts",
       {{"Authorization", "Basic cm9vdDpzM2NyZXQ="}, {"authorization", "Basic YWRtaW46czNjcmV0"}}},
  };
  LogCapture log;
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = requestWith(c.fields);
    ResponseRecorder w;
    EXPECT_FALSE(runGate(w, r, "admin", "s3cret"));
    expectUnauthorized(w);
  }
}

TEST(Gate, PassesMatchingCredentialsWithoutWriting) {
  struct PassCase {
    const char* name;
    std::string header;
    std::string user;
    std::string password;
  };
  const PassCase cases[] = {
      {"plain", "Basic YWRtaW46czNjcmV0", "admin", "s3cret"},
      {"scheme upper case", "BASIC YWRtaW46czNjcmV0", "admin", "s3cret"},
      {"password with colons", "Basic YWRtaW46YTpiOmM=", "admin", "a:b:c"},
      {"empty password", "Basic YWRtaW46", "admin", ""},
  };
  LogCapture log;
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = requestWith({{"Authorization", c.header}});
    ResponseRecorder w;
    EXPECT_TRUE(runGate(w, r, c.user, c.password));
    expectUntouched(w);
  }
}

TEST(Gate, FirstFieldDecidesWhenItIsTheRightOne) {
  LogCapture log;
  Request r = requestWith({{"Authorization", "Basic YWRtaW46czNjcmV0"},  // admin:s3cret
                           {"Authorization", "Basic cm9vdDpzM2NyZXQ="}});
  ResponseRecorder w;
  EXPECT_TRUE(runGate(w, r, "admin", "s3cret"));
  expectUntouched(w);
}

TEST(Gate, EmptyPasswordAcceptsOnlyUserAndColon) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Basic YWRtaW46", true},       // admin:
      {"Basic YWRtaW46Og==", false},  // admin::
      {"Basic YWRtaW46IA==", false},  // "admin: "
      {"Basic YWRtaW4=", false},      // admin
      {"Basic OmFkbWlu", false},      // :admin
  };
  LogCapture log;
  for (const auto& [header, passes] : cases) {
    SCOPED_TRACE(header);
    Request r = requestWith({{"Authorization", header}});
    ResponseRecorder w;
    EXPECT_EQ(runGate(w, r, "admin", ""), passes);
    if (passes) {
      expectUntouched(w);
    } else {
      expectUnauthorized(w);
    }
  }
}

TEST(Gate, UserWithColonCanNeverMatch) {
  LogCapture log;
  Request r = requestWith({{"Authorization", "Basic YTpiOmM="}});  // a:b:c
  ResponseRecorder w;
  EXPECT_FALSE(runGate(w, r, "a:b", "c"));
  expectUnauthorized(w);
}

TEST(Gate, LogLineIsTheSameForRefusedAndPassedAndHidesCredentials) {
  LogCapture log;
  Request refused = requestWith({{"Authorization", "Basic YWRtaW46d3Jvbmc="}});  // admin:wrong
  Request passed = requestWith({{"Authorization", "Basic YWRtaW46czNjcmV0"}});   // admin:s3cret
  ResponseRecorder refusedWriter;
  ResponseRecorder passedWriter;
  EXPECT_FALSE(runGate(refusedWriter, refused, "admin", "s3cret"));
  EXPECT_TRUE(runGate(passedWriter, passed, "admin", "s3cret"));

  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET 192.0.2.7 example.com:8080 /ms?x=1\n");
  EXPECT_EQ(lines[1], lines[0]);
  for (std::string_view secret : {"YWRtaW4", "admin", "s3cret", "wrong", "Basic"}) {
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
  }
}

TEST(Gate, LogLineWritesValuesUnchanged) {
  struct LogCase {
    const char* name;
    std::vector<RequestField> fields;
    std::string host;
    bool bareQuestionMark;
    std::string want;
  };
  const LogCase cases[] = {
      {"forwarded list kept whole",
       {{"X-Forwarded-For", "203.0.113.1, 198.51.100.2"}},
       "h",
       false,
       "GET 203.0.113.1, 198.51.100.2 h /ms?x=1\n"},
      {"no host", {}, "", false, "GET 192.0.2.7  /ms?x=1\n"},
      {"bare question mark", {}, "h", true, "GET 192.0.2.7 h /ms?\n"},
  };
  LogCapture log;
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = requestWith(c.fields);
    r.host = c.host;
    if (c.bareQuestionMark) {
      r.rawQuery = "";
      r.forceQuery = true;
    }
    ResponseRecorder w;
    EXPECT_TRUE(runGate(w, r, "", ""));
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.want);
  }
}

}  // namespace
}  // namespace utils
