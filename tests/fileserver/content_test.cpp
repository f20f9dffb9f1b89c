#include "fileserver/content.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "fileserver/file_cache.h"
#include "fileserver/file_server.h"
#include "fileserver/fixture.h"
#include "fileserver/strip_prefix.h"
#include "httpserver/connection.h"
#include "support/event_loop_probe.h"
#include "support/memory_io.h"
#include "utils/gunzip.h"
#include "utils/gzip.h"
#include "utils/gzip_member.h"

namespace fileserver {
namespace {

using testutil::TempTree;

constexpr int64_t kOldSeconds = 1'700'000'000;
// A short racy window keeps these tests quick; the files are left alone longer than it
// before the first request, as the window demands.
constexpr int64_t kTestWindowNanos = 1'000'000;

void settle() { std::this_thread::sleep_for(std::chrono::nanoseconds(3 * kTestWindowNanos)); }
constexpr int64_t kSmallBytes = 10'000;
constexpr int64_t kLargeBytes = 300'000;
// What the file lost after its stat was taken.
constexpr int64_t kLostBytes = 4096;

std::string textOf(int64_t size) {
  std::string text;
  for (int i = 0; static_cast<int64_t>(text.size()) < size; ++i) {
    text += "line " + std::to_string(i * 7919 % 100'003) + " of the file\n";
  }
  text.resize(static_cast<size_t>(size));
  return text;
}

enum class Fault { kShrank, kUnreadable };

// Serves one file as the file server would, but with a fault of its own: the size it
// passes on is that of its stat before the file lost its tail, or its descriptor cannot
// be read from.
class FaultyFile final : public httpserver::Handler {
 public:
  FaultyFile(std::string path, Fault fault, CacheLimits limits)
      : path_(std::move(path)), fault_(fault), cache_(limits), fills_(limits.fillBudgetBytes) {}

  base::Task<void> ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override {
    base::UniqueFd fd(::open(path_.c_str(), fault_ == Fault::kUnreadable ? O_WRONLY : O_RDONLY));
    struct stat st {};
    EXPECT_TRUE(fd.Valid() && ::fstat(fd.Get(), &st) == 0);
    if (fault_ == Fault::kShrank) st.st_size += kLostBytes;
    const FileInfo info{"file.txt", st.st_size, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
    const Keeping keeping{cache_, fills_, path_, FileKey::Of(st)};
    co_await ServeContent(w, r, fd.Get(), info, keeping,
                          dynamic_cast<utils::CompressingWriter*>(&w));
  }

 private:
  std::string path_;
  Fault fault_;
  FileCache cache_;
  FillTable fills_;
};

// What a client makes of the bytes it got before the connection closed.
struct Received {
  std::string status;
  bool complete = false;  // framing and coding both say the answer is whole
  std::string body;       // as it came, coded or not
};

std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  return std::string(head.substr(at, head.find("\r\n", at) - at));
}

// The body's chunks joined, and whether the last chunk came.
std::pair<std::string, bool> dechunk(std::string_view rest) {
  std::string body;
  for (;;) {
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return {body, false};
    size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
    rest.remove_prefix(eol + 2);
    if (size == 0) return {body, rest.starts_with("\r\n")};
    if (rest.size() < size + 2) return {body + std::string(rest.substr(0, size)), false};
    body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

Received receive(const std::string& out) {
  Received got;
  size_t headEnd = out.find("\r\n\r\n");
  if (headEnd == std::string::npos) return got;
  std::string_view head(out.data(), headEnd + 2);
  got.status = std::string(head.substr(0, head.find("\r\n")));
  std::string_view rest = std::string_view(out).substr(headEnd + 4);
  std::string body;
  bool framedWhole = false;
  if (auto length = headerValue(head, "Content-Length")) {
    body = std::string(rest);
    framedWhole = body.size() >= std::stoul(*length);
  } else if (headerValue(head, "Transfer-Encoding") == "chunked") {
    std::tie(body, framedWhole) = dechunk(rest);
  } else {
    body = std::string(rest);
    framedWhole = true;  // only the close ends it: the framing cannot tell
  }
  got.body = body;
  const bool gzip = headerValue(head, "Content-Encoding") == "gzip";
  got.complete = framedWhole && (!gzip || testing_support::Gunzip(body).has_value());
  return got;
}

// Sends `request` over a connection in memory to `handler`, and returns what came back
// and whether the connection closed.
std::pair<std::string, bool> talk(httpserver::Handler& handler, const std::string& request) {
  testing_support::MemoryIo io;
  httpserver::EventLoop loop;
  httpserver::ConnectionContext context{loop, io, handler};
  auto* connection = new httpserver::Connection(context, 7, sockaddr_in6{});
  io.input = request;
  connection->Start();
  for (int i = 0; i < 100'000 && loop.HasDeferred(); ++i) loop.RunPending();
  const bool closed = io.closed;
  if (!closed) {
    io.eof = true;
    connection->OnEvents(EPOLLIN | EPOLLRDHUP);
    while (!io.closed && !httpserver::EventLoopProbe::Idle(loop)) {
      httpserver::EventLoopProbe::ExpireTimers(loop);
      loop.RunPending();
    }
  }
  return {io.output, closed};
}

struct BodyPath {
  const char* name;
  int64_t size;
  bool gzip;
  bool http10;
  // Range field; "END" stands for the last byte the stat promised.
  std::string range;
};

std::string rangeFor(std::string range, int64_t promised) {
  for (size_t at; (at = range.find("END")) != std::string::npos;) {
    range.replace(at, 3, std::to_string(promised - 1));
  }
  return range;
}

// A body that cannot be completed is never passed off as whole: whatever the path that
// copies it, the client gets no last chunk, no gzip trailer, or fewer bytes than the
// Content-Length, and the connection closes.
TEST(CutAnswerTest, ABodyThatCannotBeCompletedNeverLooksWhole) {
  const std::vector<BodyPath> paths = {
      {"plain, small file read whole", kSmallBytes, false, false, ""},
      {"plain, sent from the file", kLargeBytes, false, false, ""},
      {"plain, HTTP/1.0", kLargeBytes, false, true, ""},
      {"plain, one range", kLargeBytes, false, false, "bytes=1000-END"},
      {"plain, several ranges", kLargeBytes, false, false, "bytes=0-99,200-END"},
      {"gzip, small file compressed whole", kSmallBytes, true, false, ""},
      {"gzip, streamed", kLargeBytes, true, false, ""},
      {"gzip, streamed, HTTP/1.0", kLargeBytes, true, true, ""},
      {"gzip, one range", kLargeBytes, true, false, "bytes=1000-END"},
      {"gzip, several ranges", kLargeBytes, true, false, "bytes=0-99,200-END"},
  };
  CacheLimits limits;
  limits.racyWindowNanos = kTestWindowNanos;
  limits.maxPlainFileBytes = 64 * 1024;
  limits.maxWholeFileBytes = 64 * 1024;  // the large file is streamed under gzip
  for (const Fault fault : {Fault::kShrank, Fault::kUnreadable}) {
    for (const BodyPath& path : paths) {
      const std::string what =
          std::string(path.name) + (fault == Fault::kShrank ? ", file shrank" : ", read fails");
      TempTree tree;
      tree.File("file.txt", textOf(path.size));
      tree.SetMtime("file.txt", kOldSeconds, 0);
      settle();
      utils::GzipHandler handler(std::make_unique<FaultyFile>(tree.Path("file.txt"), fault, limits),
                                 "", "");
      const int64_t promised = path.size + (fault == Fault::kShrank ? kLostBytes : 0);
      std::string request =
          std::string("GET /file.txt HTTP/1.") + (path.http10 ? "0" : "1") + "\r\nHost: x\r\n";
      if (path.gzip) request += "Accept-Encoding: gzip\r\n";
      if (!path.range.empty()) request += "Range: " + rangeFor(path.range, promised) + "\r\n";
      request += "\r\n";

      auto [output, closed] = talk(handler, request);
      Received got = receive(output);
      EXPECT_TRUE(closed) << what;
      EXPECT_FALSE(got.complete) << what << "\n"
                                 << got.status << ", " << got.body.size() << " body bytes";
      if (fault == Fault::kShrank) {
        EXPECT_GT(got.body.size(), 0u) << what;  // cut in the middle, not refused
      }
    }
  }
}

// A request that misses while another worker makes the same body waits for it turn by
// turn, leaving its worker to the others, and then sends what that fill made; when the
// fill comes to nothing (its file changed, a read failed) it streams from the file.
TEST(SharedFillTest, AMissWaitsForTheSameFillOnAnotherWorker) {
  constexpr std::string_view kType = "text/plain; charset=utf-8";
  const std::string made = "what the other worker made of the file\n";
  const std::string text = textOf(kLargeBytes);
  TempTree tree;
  tree.File("page.txt", text);
  tree.SetMtime("page.txt", kOldSeconds, 0);
  settle();
  struct stat st {};
  ASSERT_EQ(::stat(tree.Path("page.txt").c_str(), &st), 0);
  CacheLimits limits;
  limits.racyWindowNanos = kTestWindowNanos;
  for (const bool fillSucceeds : {true, false}) {
    auto files = std::make_unique<FileServer>(tree.Root(), limits);
    FileServer& server = *files;
    utils::GzipHandler handler(std::make_unique<StripPrefix>("/", std::move(files)), "", "");
    FillTable::Claim other =
        server.Fills().Begin(FileKey::Of(st), BodyKind::kGzip, kType, 1, true, true);
    ASSERT_EQ(other.verdict, FillTable::Verdict::kMake);

    testing_support::MemoryIo io;
    httpserver::EventLoop loop;
    httpserver::ConnectionContext context{loop, io, handler};
    auto* connection = new httpserver::Connection(context, 7, sockaddr_in6{});
    io.input =
        "GET /page.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n"
        "Connection: close\r\n\r\n";
    connection->Start();
    for (int i = 0; i < 100; ++i) loop.RunPending();
    EXPECT_TRUE(loop.HasDeferred()) << "waits for its next turn";
    EXPECT_EQ(io.output, "");

    std::shared_ptr<KeptBody> body;
    if (fillSucceeds) {
      body = std::make_shared<KeptBody>();
      body->key = FileKey::Of(st);
      body->contentType = kType;
      ASSERT_TRUE(utils::CompressMember(made, utils::kDefaultCompressionLevel, body->body));
      other.ticket.Done(body, FileCache::BodyCost(*body), true);
    } else {
      other.ticket = {};
    }
    for (int i = 0; i < 100'000 && !io.closed && loop.HasDeferred(); ++i) loop.RunPending();
    ASSERT_TRUE(io.closed);
    Received got = receive(io.output);
    const std::string what = fillSucceeds ? "shared" : "streamed";
    EXPECT_TRUE(got.complete) << what << ": " << got.status << ", " << got.body.size();
    EXPECT_TRUE(testing_support::Gunzip(got.body) == (fillSucceeds ? made : text)) << what;
  }
}

}  // namespace
}  // namespace fileserver
