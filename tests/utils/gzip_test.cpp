/*
 * Runs GzipHandler against a recording writer and checks the status, headers and decompressed
 * bytes that come out. Most tests go through serve(), which puts a FakeResource behind the
 * handler, runs one request to completion and returns recorder, wrapper and inner handler
 * together. A test can then compare what the inner handler was given with what reached the
 * recorder. The writer address tells the two paths apart: the recorder itself for a plain answer,
 * another object for a compressed one. Tests that expect a throw or need another inner handler
 * build the wrapper by hand.
 */
#include "utils/gzip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "utils/gunzip.h"

namespace utils {
namespace {

using httpserver::Request;
using httpserver::RequestField;
using testing_support::ResponseRecorder;
using httpserver::ResponseWriter;
using testing_support::Gunzip;
using testing_support::RunSync;

// The explicit length is needed because the literal holds zero bytes: built from the pointer
// alone, the string would end after three bytes.
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
const std::string kBody = "body of the resource, body of the resource, body of the resource\n";

// Stands in for the resource server: sets a type and status, writes a body, and notes
// what it was given.
class FakeResource : public httpserver::Handler {
 public:
  base::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    ++calls;
    // Kept for comparing addresses only. A wrapping writer may be gone once the request ends, so
    // tests must not dereference it.
    writer = &w;
    // Read before the fake sets any header, so a value found here was put there by the wrapper
    // ahead of the call.
    contentEncodingSeen = std::string(w.Header().Get("Content-Encoding"));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    // The file server writes no file bytes for HEAD; a listing writes its body anyway.
    if (writesBody) writeError = co_await w.Write(body);
    // Comes after the whole body was written, so a test can still expect the full body in the
    // output.
    if (throwAfterWrite) throw std::runtime_error("resource failed");
  }

  int status = 200;
  std::string body = kBody;
  bool throwAfterWrite = false;
  bool writesBody = true;

  int calls = 0;
  ResponseWriter* writer = nullptr;
  std::string contentEncodingSeen;
  // Stays clear when writesBody is false, since no write is attempted then.
  std::error_code writeError;
};

// Lives on the heap so that the recorder keeps its address, which tests compare with the writer
// the fake saved. The inner pointer is valid only as long as wrapper is.
struct Served {
  ResponseRecorder rec;
  std::unique_ptr<GzipHandler> wrapper;  // owns *inner
  FakeResource* inner = nullptr;
};

// An empty user and password leave the gate open, and a null inner means a default FakeResource.
// Configure a custom one before passing it in, because ownership moves to the wrapper.
std::unique_ptr<Served> serve(std::vector<RequestField> fields, std::string user = "",
                              std::string password = "",
                              std::unique_ptr<FakeResource> inner = nullptr,
                              std::string method = "GET") {
  auto out = std::make_unique<Served>();
  if (!inner) inner = std::make_unique<FakeResource>();
  // Must be taken before the move below, which leaves inner null.
  out->inner = inner.get();
  out->wrapper =
      std::make_unique<GzipHandler>(std::move(inner), std::move(user), std::move(password));
  Request r;
  r.method = std::move(method);
  r.target = "/style.css";
  r.rawPath = "/style.css";
  r.path = "/style.css";
  r.host = "example.test";
  r.remoteAddr = "192.0.2.7:40000";
  r.fields = std::move(fields);
  // The request is a local passed by reference, so the task has to finish before serve returns.
  RunSync(out->wrapper->ServeHTTP(out->rec, r));
  return out;
}

TEST(GzipHandlerTest, AcceptEncodingDecidesCompression) {
  struct Case {
    const char* name;
    std::vector<RequestField> fields;
    bool compressed;
  };
  // The rows fit a case-sensitive search for "gzip" anywhere in the first Accept-Encoding value:
  // "x-gzip" and "gzip;q=0" match, "GZIP" does not, and a second field is not consulted. Field
  // names match in either case.
  const Case cases[] = {
      {"gzip, deflate", {{"Accept-Encoding", "gzip, deflate"}}, true},
      {"deflate, gzip", {{"Accept-Encoding", "deflate, gzip"}}, true},
      {"capitals only", {{"Accept-Encoding", "GZIP"}}, false},
      {"x-gzip", {{"Accept-Encoding", "x-gzip"}}, true},
      {"quality zero", {{"Accept-Encoding", "gzip;q=0"}}, true},
      {"name in another case", {{"accept-encoding", "br, gzip"}}, true},
      {"deflate only", {{"Accept-Encoding", "deflate"}}, false},
      {"only the second field names gzip",
       {{"Accept-Encoding", "deflate"}, {"Accept-Encoding", "gzip"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = serve(c.fields);
    const auto& sent = s->rec.Result();
    EXPECT_EQ(s->rec.status, 200);
    EXPECT_EQ(sent.Get("Content-Type"), "text/plain; charset=utf-8");
    if (c.compressed) {
      EXPECT_EQ(sent.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(s->inner->contentEncodingSeen, "gzip");
      EXPECT_NE(s->inner->writer, &s->rec);
      EXPECT_EQ(s->rec.body.substr(0, 10), kHeader);
      EXPECT_EQ(Gunzip(s->rec.body), kBody);
    } else {
      EXPECT_FALSE(sent.Has("Content-Encoding"));
      EXPECT_EQ(s->inner->writer, &s->rec);
      EXPECT_EQ(s->rec.body, kBody);
    }
  }
}

TEST(GzipHandlerTest, WithoutAcceptEncodingInnerAnswerOnlyGainsVary) {
  auto s = serve({});
  EXPECT_EQ(s->inner->writer, &s->rec);
  EXPECT_EQ(s->inner->contentEncodingSeen, "");
  const std::string length = std::to_string(kBody.size());
  const std::vector<httpserver::HeaderMap::Field> want = {
      {"Vary", "Accept-Encoding"}, {"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", length}};
  // The comparison is ordered and rejects extra fields. Vary stands first because it is set before
  // the inner handler adds its own headers.
  EXPECT_TRUE(std::ranges::equal(s->rec.Result().Fields(), want));
  EXPECT_EQ(s->rec.body, kBody);
}

TEST(GzipHandlerTest, StatusPassesThroughAndEveryBodyIsCompressed) {
  for (int status : {404, 206, 301}) {
    SCOPED_TRACE(status);
    auto inner = std::make_unique<FakeResource>();
    inner->status = status;
    // An empty body must still give a complete member, one that decompresses to nothing.
    if (status == 301) inner->body = "";
    // Copied now, since inner is moved into serve on the next line.
    std::string expected = inner->body;
    auto s = serve({{"Accept-Encoding", "gzip"}}, "", "", std::move(inner));
    EXPECT_EQ(s->rec.status, status);
    EXPECT_EQ(s->rec.Result().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(s->rec.body), expected);
  }
}

// A shared cache must know that the answer depends on Accept-Encoding, whichever way it
// went and whatever the status.
TEST(GzipHandlerTest, EveryAnswerPastTheGateVariesOnAcceptEncoding) {
  for (bool gzip : {false, true}) {
    for (int status : {200, 206, 304, 404, 301}) {
      SCOPED_TRACE(testing::Message() << (gzip ? "gzip " : "plain ") << status);
      auto inner = std::make_unique<FakeResource>();
      inner->status = status;
      std::vector<RequestField> fields;
      if (gzip) fields.push_back({"Accept-Encoding", "gzip"});
      auto s = serve(fields, "", "", std::move(inner));
      EXPECT_EQ(s->rec.status, status);
      EXPECT_EQ(s->rec.Result().Get("Vary"), "Accept-Encoding");
      // Under gzip this holds for 304 as well, although that answer carries no body.
      EXPECT_EQ(s->rec.Result().Has("Content-Encoding"), gzip);
    }
  }
}

// HEAD states no length but GET's: for a file, whose HEAD writes no body, nothing of a
// member may reach the response (the empty member would be counted as the length); a
// listing's HEAD writes its body, and its member is finished as for GET.
TEST(GzipHandlerTest, HeadUnderGzipFinishesOnlyAMemberWithBody) {
  struct Case {
    const char* name;
    bool writesBody;
  } cases[] = {{"file", false}, {"listing", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_unique<FakeResource>();
    inner->writesBody = c.writesBody;
    auto s = serve({{"Accept-Encoding", "gzip"}}, "", "", std::move(inner), "HEAD");
    EXPECT_EQ(s->rec.status, 200);
    EXPECT_EQ(s->rec.Result().Get("Content-Encoding"), "gzip");
    if (c.writesBody) {
      EXPECT_EQ(Gunzip(s->rec.body), kBody);
    } else {
      // Stricter than the empty body checked next: a refused write would also leave the body empty
      // but would still be counted, as the 304 test shows with one write.
      EXPECT_EQ(s->rec.writes, 0);
      EXPECT_EQ(s->rec.body, "");
    }
  }
}

TEST(GzipHandlerTest, NotModifiedKeepsContentEncodingAndSendsNoBody) {
  auto inner = std::make_unique<FakeResource>();
  inner->status = 304;
  auto s = serve({{"Accept-Encoding", "gzip"}}, "", "", std::move(inner));
  EXPECT_EQ(s->rec.status, 304);
  EXPECT_EQ(s->rec.Result().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(s->rec.body, "");
  // The recorder refuses a body for 304, and that error has to travel back through the compressor
  // to the inner handler's write.
  EXPECT_TRUE(s->inner->writeError);
  // The header write failed and was remembered: close wrote nothing further.
  EXPECT_EQ(s->rec.writes, 1);
}

// Built without serve(), whose Served object, recorder included, would be destroyed as the
// exception unwinds. The exception must reach the caller, yet the member has to be finished first.
TEST(GzipHandlerTest, ThrowingInnerHandlerStillGetsMemberClosed) {
  ResponseRecorder rec;
  auto inner = std::make_unique<FakeResource>();
  inner->throwAfterWrite = true;
  GzipHandler wrapper(std::move(inner), "", "");
  Request r;
  r.method = "GET";
  r.path = "/a";
  r.fields = {{"Accept-Encoding", "gzip"}};
  EXPECT_THROW(RunSync(wrapper.ServeHTTP(rec, r)), std::runtime_error);
  EXPECT_EQ(Gunzip(rec.body), kBody) << "trailer missing: the stream was not closed";
}

TEST(GzipHandlerTest, RefusedGateAnswers401Uncompressed) {
  auto s = serve({{"Accept-Encoding", "gzip"}}, "alice", "secret");
  EXPECT_EQ(s->inner->calls, 0);
  EXPECT_EQ(s->rec.status, 401);
  EXPECT_FALSE(s->rec.Result().Has("Content-Encoding"));
  EXPECT_EQ(s->rec.Result().Get("Www-Authenticate"), "Basic realm=\"Restricted\"");
  // The gate answers before encoding is considered, so a refusal does not depend on
  // Accept-Encoding.
  EXPECT_FALSE(s->rec.Result().Has("Vary"));
  EXPECT_EQ(s->rec.body, "Unauthorized\n");
}

TEST(GzipHandlerTest, PassedGateCompresses) {
  // "alice:secret" in base64.
  auto s = serve({{"Authorization", "Basic YWxpY2U6c2VjcmV0"}, {"Accept-Encoding", "gzip"}},
                 "alice", "secret");
  EXPECT_EQ(s->inner->calls, 1);
  EXPECT_EQ(s->rec.Result().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(s->rec.body), kBody);
}

// Sends part of a file the way the file server does.
class FileResource : public httpserver::Handler {
 public:
  // Borrows the descriptor; the caller keeps it open until the request has finished.
  FileResource(int fd, int64_t offset, int64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  base::Task<void> ServeHTTP(ResponseWriter& w, Request&) override {
    error = co_await w.SendFile(fd_, offset_, length_);
  }
  std::error_code error;

 private:
  int fd_;
  int64_t offset_, length_;
};

TEST(GzipHandlerTest, SentFileGoesThroughCompressor) {
  std::string content;
  // Rows grow from 6 to 10 bytes as the number gains digits, and the loop ends after row 21110
  // with exactly 200,000 bytes.
  for (int i = 0; content.size() < 200'000; ++i) content += "row " + std::to_string(i) + "\n";
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  // The handler reads through the descriptor, which does not see data still held in the stdio
  // buffer.
  ASSERT_EQ(std::fflush(file), 0);

  // Bytes 1,000 up to 151,000 leave data unsent on both sides, so ignoring the offset or the
  // length would change the result.
  auto inner = std::make_unique<FileResource>(fileno(file), 1000, 150'000);
  FileResource* seen = inner.get();
  GzipHandler wrapper(std::move(inner), "", "");
  ResponseRecorder rec;
  Request r;
  r.method = "GET";
  r.path = "/big.txt";
  r.fields = {{"Accept-Encoding", "gzip"}};
  RunSync(wrapper.ServeHTTP(rec, r));
  // Closes the descriptor too, so it must wait until the request is done.
  std::fclose(file);

  EXPECT_FALSE(seen->error);
  EXPECT_EQ(rec.Result().Get("Content-Encoding"), "gzip");
  EXPECT_LT(rec.body.size(), 150'000u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 150,000-byte strings.
  EXPECT_TRUE(Gunzip(rec.body) == content.substr(1000, 150'000));
}

}  // namespace
}  // namespace utils
