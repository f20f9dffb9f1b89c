#include "fileserver/file_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "fileserver/file_server.h"
#include "fileserver/fixture.h"
#include "fileserver/strip_prefix.h"
#include "httpserver/connection.h"
#include "mediatype/mediatype.h"
#include "support/memory_io.h"
#include "utils/gunzip.h"
#include "utils/gzip.h"

namespace fileserver {
namespace {

using testutil::Answer;
using testutil::Call;
using testutil::Serve;
using testutil::TempTree;

std::shared_ptr<KeptBody> bodyOf(std::string text, FileKey key = {}) {
  auto kept = std::make_shared<KeptBody>();
  kept->key = key;
  kept->contentType = "text/plain; charset=utf-8";
  kept->body = std::move(text);
  return kept;
}

std::string name(int i) { return "/srv/file" + std::to_string(i) + ".txt"; }

// Sanitizers wrap every allocation in room of their own: neither the heap in use nor
// the resident size says what the cache costs there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Bytes of the heap in use, as the allocator counts them (its headers and rounding in),
// large blocks that it maps on their own included.
size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A body as a file answer makes it for a small file: its bytes, its type and its
// Last-Modified, under a path of the usual length.
std::shared_ptr<KeptBody> tinyBody(size_t bytes) {
  auto kept = std::make_shared<KeptBody>();
  kept->contentType = std::string_view("text/plain; charset=utf-8");
  kept->lastModified = std::string("Tue, 14 Nov 2023 22:13:20 GMT");
  kept->body.resize(bytes, 'x');
  return kept;
}

std::string sitePath(int i) {
  return "/srv/meridian/site/f" + std::to_string(1'000'000 + i) + ".txt";
}

TEST(FileCacheTest, AnEntryCountsWhatItCostsTheHeap) {
  if (kSanitized) GTEST_SKIP() << "the heap is the sanitizer's";
  constexpr int kEntries = 20'000;
  std::vector<std::string> paths;
  paths.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) paths.push_back(sitePath(i));
  CacheLimits limits;
  limits.budgetBytes = size_t{1} << 30;  // holds them all
  for (size_t bytes : {size_t{10}, size_t{100}, size_t{4000}}) {
    FileCache cache(limits);
    const size_t before = heapInUse();
    for (const std::string& path : paths) cache.Keep(path, BodyKind::kPlain, tinyBody(bytes));
    const size_t cost = heapInUse() - before;
    ASSERT_EQ(cache.Entries(), static_cast<size_t>(kEntries));
    // Never less than the heap they take, and not much more.
    EXPECT_GE(cache.KeptBytes(), cost) << bytes << "-byte bodies";
    EXPECT_LE(cache.KeptBytes(), cost + cost / 10) << bytes << "-byte bodies";
  }
}

TEST(FileCacheTest, AChurnOfTinyEntriesStaysWithinTheBudgetInMemory) {
  if (kSanitized) GTEST_SKIP() << "resident size is the sanitizer's";
  FileCache cache;  // the default budget, as the server has it
  const size_t budget = cache.Limits().budgetBytes;
  ::malloc_trim(0);  // what earlier tests freed would hide the growth
  const size_t before = residentBytes();
  const int entries = static_cast<int>(2 * budget / 500);  // twice what fits
  for (int i = 0; i < entries; ++i) cache.Keep(sitePath(i), BodyKind::kPlain, tinyBody(10));
  const size_t grown = residentBytes() - before;
  EXPECT_LE(cache.KeptBytes(), budget);
  EXPECT_LT(cache.Entries(), static_cast<size_t>(entries));
  EXPECT_LE(grown, budget + (16 << 20)) << "resident size grew by " << (grown >> 20) << " MiB";
}

TEST(FileCacheTest, BudgetHoldsUnderAChurnOfDistinctFiles) {
  CacheLimits limits;
  limits.budgetBytes = 64 * 1024;
  FileCache cache(limits);
  for (int i = 0; i < 3000; ++i) {
    cache.Keep(name(i), BodyKind::kGzip, bodyOf(std::string(1000 + i % 7, 'x')));
    ASSERT_LE(cache.KeptBytes(), limits.budgetBytes) << "after " << i;
  }
  EXPECT_GT(cache.Entries(), 10u);
  EXPECT_LT(cache.Entries(), 64u);
  EXPECT_NE(cache.Find(name(2999), BodyKind::kGzip), nullptr);
  EXPECT_EQ(cache.Find(name(0), BodyKind::kGzip), nullptr);
}

TEST(FileCacheTest, ALargeEntryPushesOutAsManySmallOnesAsItNeeds) {
  CacheLimits limits;
  limits.budgetBytes = 1 << 20;
  FileCache cache(limits);
  for (int i = 0; cache.KeptBytes() < limits.budgetBytes * 9 / 10; ++i) {
    cache.Keep(sitePath(i), BodyKind::kPlain, tinyBody(10));
  }
  const size_t small = cache.Entries();
  ASSERT_GT(small, 1000u);
  cache.Keep(name(0), BodyKind::kGzip, bodyOf(std::string(limits.budgetBytes / 2, 'L')));
  EXPECT_LE(cache.KeptBytes(), limits.budgetBytes);
  EXPECT_NE(cache.Find(name(0), BodyKind::kGzip), nullptr);
  EXPECT_LT(cache.Entries(), small * 6 / 10);  // about half of them had to go
  EXPECT_NE(cache.Find(sitePath(static_cast<int>(small) - 1), BodyKind::kPlain), nullptr);
  EXPECT_EQ(cache.Find(sitePath(0), BodyKind::kPlain), nullptr);  // the oldest went first
}

TEST(FileCacheTest, LeastRecentlyUsedLeavesFirstAndKindsAreApart) {
  CacheLimits limits;
  limits.budgetBytes = 3 * 1500;  // three bodies of 1000 bytes with their bookkeeping
  FileCache cache(limits);
  cache.Keep(name(1), BodyKind::kPlain, bodyOf(std::string(1000, '1')));
  cache.Keep(name(2), BodyKind::kPlain, bodyOf(std::string(1000, '2')));
  cache.Keep(name(3), BodyKind::kPlain, bodyOf(std::string(1000, '3')));
  ASSERT_NE(cache.Find(name(1), BodyKind::kPlain), nullptr);  // 1 is now the newest
  EXPECT_EQ(cache.Find(name(1), BodyKind::kGzip), nullptr);
  cache.Keep(name(4), BodyKind::kPlain, bodyOf(std::string(1000, '4')));
  EXPECT_EQ(cache.Find(name(2), BodyKind::kPlain), nullptr);
  EXPECT_NE(cache.Find(name(1), BodyKind::kPlain), nullptr);
  EXPECT_NE(cache.Find(name(3), BodyKind::kPlain), nullptr);
  EXPECT_NE(cache.Find(name(4), BodyKind::kPlain), nullptr);
  // Too big for the whole budget: never kept, and nothing else is pushed out for it.
  cache.Keep(name(5), BodyKind::kPlain, bodyOf(std::string(limits.budgetBytes, '5')));
  EXPECT_EQ(cache.Find(name(5), BodyKind::kPlain), nullptr);
  EXPECT_EQ(cache.Entries(), 3u);
}

TEST(FileCacheTest, ABodyBeingSentOutlivesItsEviction) {
  CacheLimits limits;
  limits.budgetBytes = 8 * 1024;
  FileCache cache(limits);
  const std::string text(4000, 'k');
  cache.Keep(name(0), BodyKind::kGzip, bodyOf(text));
  std::shared_ptr<const KeptBody> sending = cache.Find(name(0), BodyKind::kGzip);
  ASSERT_NE(sending, nullptr);
  for (int i = 1; i < 50; ++i) cache.Keep(name(i), BodyKind::kGzip, bodyOf(std::string(4000, 'z')));
  EXPECT_EQ(cache.Find(name(0), BodyKind::kGzip), nullptr);
  EXPECT_EQ(sending->body, text);  // a freed body would show here (and to the sanitizer)
}

TEST(FileKeyTest, EveryFieldCountsToTheNanosecond) {
  const FileKey key{.device = 1, .inode = 2, .size = 3, .mode = 0100644,
                    .modified = {1000, 5}, .changed = {1000, 6}};
  const std::vector<std::pair<const char*, std::function<void(FileKey&)>>> changes = {
      {"device", [](FileKey& k) { k.device++; }},
      {"inode", [](FileKey& k) { k.inode++; }},
      {"size", [](FileKey& k) { k.size++; }},
      {"mode", [](FileKey& k) { k.mode ^= 0444; }},
      {"mtime seconds", [](FileKey& k) { k.modified.tv_sec++; }},
      {"mtime nanoseconds", [](FileKey& k) { k.modified.tv_nsec++; }},
      {"ctime seconds", [](FileKey& k) { k.changed.tv_sec++; }},
      {"ctime nanoseconds", [](FileKey& k) { k.changed.tv_nsec++; }},
  };
  EXPECT_TRUE(key == FileKey(key));
  for (const auto& [field, change] : changes) {
    FileKey other = key;
    change(other);
    EXPECT_FALSE(other == key) << field;
  }
}

TEST(FileCacheTest, ForgetDropsOnlyTheBodyThatWasFound) {
  FileCache cache;
  cache.Keep(name(0), BodyKind::kPlain, bodyOf("old"));
  std::shared_ptr<const KeptBody> stale = cache.Find(name(0), BodyKind::kPlain);
  ASSERT_NE(stale, nullptr);
  // Another request kept a newer body meanwhile: forgetting the stale one leaves it.
  cache.Keep(name(0), BodyKind::kPlain, bodyOf("new"));
  cache.Forget(name(0), BodyKind::kPlain, stale.get());
  ASSERT_NE(cache.Find(name(0), BodyKind::kPlain), nullptr);
  EXPECT_EQ(cache.Find(name(0), BodyKind::kPlain)->body, "new");
  std::shared_ptr<const KeptBody> current = cache.Find(name(0), BodyKind::kPlain);
  cache.Forget(name(0), BodyKind::kPlain, current.get());
  EXPECT_EQ(cache.Find(name(0), BodyKind::kPlain), nullptr);
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_EQ(cache.KeptBytes(), 0u);
}

TEST(SettledAtTest, RecentOrFutureTimesAreRacy) {
  const timespec now{5000, 500};
  auto at = [](timespec m, timespec c) {
    FileKey k;
    k.modified = m;
    k.changed = c;
    return k;
  };
  EXPECT_TRUE(SettledAt(at({4997, 0}, {4997, 0}), now));
  EXPECT_TRUE(SettledAt(at({4998, 499}, {4998, 499}), now));
  EXPECT_FALSE(SettledAt(at({4998, 500}, {4000, 0}), now));  // exactly 2 s: still racy
  EXPECT_FALSE(SettledAt(at({4000, 0}, {4999, 0}), now));    // a recent chmod counts too
  EXPECT_FALSE(SettledAt(at({6000, 0}, {4000, 0}), now));    // a time in the future
}

// --- what a client gets from a server that keeps answers ---------------------------

constexpr int64_t kOldSeconds = 1'700'000'000;
// A short racy window keeps these tests quick; the files are left alone longer than it
// before the first request, as the window demands.
constexpr int64_t kTestWindowNanos = 50'000'000;

CacheLimits testLimits() {
  CacheLimits limits;
  limits.racyWindowNanos = kTestWindowNanos;
  return limits;
}

// The resource handler as the server builds it, over a file server of its own.
struct Site {
  explicit Site(const std::string& root) {
    auto files = std::make_unique<FileServer>(root, testLimits());
    server = files.get();
    handler = std::make_unique<utils::GzipHandler>(
        std::make_unique<StripPrefix>("/", std::move(files)), "", "");
  }
  Answer Get(const std::string& target, bool gzip) {
    Call call{.target = target};
    if (gzip) call.fields.push_back({"Accept-Encoding", "gzip"});
    return Serve(*handler, call);
  }
  FileServer* server;
  std::unique_ptr<httpserver::Handler> handler;
};

void settle() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(3 * kTestWindowNanos));
}

void expectSameAnswer(const Answer& got, const Answer& want, const std::string& what) {
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_EQ(got.body, want.body) << what;
  for (const char* field : {"Content-Type", "Content-Length", "Content-Encoding",
                            "Last-Modified", "Accept-Ranges", "Vary"}) {
    EXPECT_EQ(got.Get(field), want.Get(field)) << what << ": " << field;
  }
}

const std::string kOld = "the old content of the file, kept in memory\n";
const std::string kNew = "THE NEW CONTENT OF THE FILE, ON DISK NOW!!!\n";

TEST(KeptAnswerTest, EveryChangeOfTheFileIsSeenAtOnce) {
  ASSERT_EQ(kOld.size(), kNew.size());
  struct Change {
    const char* name;
    const char* target;
    std::function<void(TempTree&)> apply;
    bool contentChanges;
  };
  const std::vector<Change> changes = {
      {"in-place rewrite, same size, old mtime put back", "/a.txt",
       [](TempTree& t) {
         FILE* f = std::fopen(t.Path("a.txt").c_str(), "r+b");
         ASSERT_NE(f, nullptr);
         std::fwrite(kNew.data(), 1, kNew.size(), f);
         std::fclose(f);
         t.SetMtime("a.txt", kOldSeconds, 0);
       },
       true},
      {"chmod to unreadable", "/a.txt", [](TempTree& t) { t.Lock("a.txt"); }, false},
      {"rename over the file", "/a.txt",
       [](TempTree& t) {
         ASSERT_EQ(std::rename(t.Path("b.txt").c_str(), t.Path("a.txt").c_str()), 0);
       },
       true},
      {"retargeted link", "/link.txt",
       [](TempTree& t) {
         ASSERT_EQ(::unlink(t.Path("link.txt").c_str()), 0);
         t.Symlink("b.txt", "link.txt");
       },
       true},
  };
  for (const bool gzip : {false, true}) {
    for (const Change& change : changes) {
      const std::string what = std::string(change.name) + (gzip ? " (gzip)" : " (plain)");
      TempTree tree;
      tree.File("a.txt", kOld);
      tree.File("b.txt", kNew);
      tree.SetMtime("a.txt", kOldSeconds, 0);
      tree.SetMtime("b.txt", kOldSeconds, 0);
      tree.Symlink("a.txt", "link.txt");
      settle();
      Site site(tree.Root());
      Answer first = site.Get(change.target, gzip);
      ASSERT_EQ(first.status, 200) << what;
      ASSERT_EQ(site.server->Cache().Entries(), 1u) << what << ": the answer was not kept";
      Answer fromMemory = site.Get(change.target, gzip);
      expectSameAnswer(fromMemory, first, what + ", from memory");

      change.apply(tree);
      Answer now = site.Get(change.target, gzip);
      expectSameAnswer(now, Site(tree.Root()).Get(change.target, gzip), what);
      if (change.contentChanges) {
        std::string body = gzip ? testing_support::Gunzip(now.body).value_or("?") : now.body;
        EXPECT_EQ(body, kNew) << what;
      }
      if (!change.contentChanges && ::geteuid() != 0) {
        EXPECT_EQ(now.status, 403) << what;
      }
    }
  }
}

TEST(KeptAnswerTest, BodiesFromMemoryAndFromDiskAreTheSameBytes) {
  TempTree tree;
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  tree.File("kept.txt", text);
  tree.File("fresh.txt", text);
  settle();
  Site site(tree.Root());
  for (const bool gzip : {false, true}) {
    Answer made = site.Get("/kept.txt", gzip);
    Answer kept = site.Get("/kept.txt", gzip);
    // Written just now, so never kept: made afresh every time.
    tree.File("fresh.txt", text);
    Answer fresh = site.Get("/fresh.txt", gzip);
    EXPECT_EQ(made.body, kept.body);
    EXPECT_EQ(fresh.body, kept.body);
    if (gzip) {
      EXPECT_EQ(testing_support::Gunzip(kept.body), text);
    } else {
      EXPECT_EQ(kept.body, text);
    }
  }
  // The plain file is over the small-file limit: only its compressed answer was kept.
  EXPECT_EQ(site.server->Cache().Entries(), 1u);
}

TEST(KeptAnswerTest, PreconditionsAreDecidedFromTheKeptMetadata) {
  TempTree tree;
  tree.File("a.txt", kOld);
  tree.SetMtime("a.txt", kOldSeconds, 0);
  settle();
  Site site(tree.Root());
  Answer first = site.Get("/a.txt", true);
  ASSERT_EQ(site.server->Cache().Entries(), 1u);
  const std::string lastModified(first.Get("Last-Modified"));
  Call call{.target = "/a.txt",
            .fields = {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", lastModified}}};
  Answer notModified = Serve(*site.handler, call);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.Get("Last-Modified"), lastModified);
  EXPECT_FALSE(notModified.Has("Content-Type"));
  EXPECT_EQ(notModified.body, "");
  Call unmodified{.target = "/a.txt",
                  .fields = {{"If-Unmodified-Since", "Tue, 14 Nov 2000 22:13:20 GMT"}}};
  EXPECT_EQ(Serve(*site.handler, unmodified).status, 412);
  Call head{.method = "HEAD", .target = "/a.txt", .fields = {{"Accept-Encoding", "gzip"}}};
  Answer headAnswer = Serve(*site.handler, head);
  EXPECT_EQ(headAnswer.status, 200);
  EXPECT_EQ(headAnswer.body, "");
  EXPECT_EQ(headAnswer.Get("Content-Type"), first.Get("Content-Type"));
}

TEST(KeptAnswerTest, RecentlyWrittenFilesAreAnsweredButNotKept) {
  // The type table is read at its first use, which a sanitized build may take longer for
  // than the whole racy window.
  (void)mediatype::TypeByExtension(".txt");
  TempTree tree;
  Site site(tree.Root());
  // What a first answer sets up once (the type table, the compressor) takes longer than
  // the test's racy window in a slow build: done before the window starts.
  tree.File("warm.txt", kOld);
  ASSERT_EQ(site.Get("/warm.txt", true).status, 200);
  const size_t warm = site.server->Cache().Entries();
  tree.File("a.txt", kOld);  // written just now: within the racy window
  EXPECT_EQ(site.Get("/a.txt", true).status, 200);
  EXPECT_EQ(site.Get("/a.txt", false).body, kOld);
  EXPECT_EQ(site.server->Cache().Entries(), warm);
}

TEST(KeptAnswerTest, ChurnOfDistinctFilesStaysWithinTheBudget) {
  TempTree tree;
  for (int i = 0; i < 200; ++i) tree.File("f" + std::to_string(i) + ".txt", std::string(8000, 'a' + i % 26));
  settle();
  CacheLimits limits = testLimits();
  limits.budgetBytes = 100 * 1024;
  FileServer files(tree.Root(), limits);
  for (int i = 0; i < 200; ++i) {
    Answer a = Serve(files, Call{.target = "/f" + std::to_string(i) + ".txt"});
    ASSERT_EQ(a.status, 200);
    ASSERT_LE(files.Cache().KeptBytes(), limits.budgetBytes);
  }
  EXPECT_GE(files.Cache().Entries(), 5u);
}

// --- whole bodies outside the cache ------------------------------------------------

// Slow clients that all miss the compressed whole body of one 2 MiB file at once, never
// kept (written just now, or an index page): together they hold at most the budget of
// bodies outside the cache and what streaming costs the rest, one shared body where
// sharing is sound.
TEST(WholeBodyTest, SlowClientsMissingOneFileHoldAtMostTheBudget) {
  constexpr int kClients = 40;
  constexpr size_t kFillBudgetBytes = 16 << 20;  // the server's
  constexpr size_t kStreamBytes = 512 << 10;     // a compressor and the buffers around it
  constexpr size_t kRequestBytes = 128 << 10;    // a connection's own state and buffers
  constexpr int64_t kSocketRoom = 64 << 10;      // what a socket takes before its client reads
  std::string content(2 << 20, '\0');
  std::mt19937 random(3);
  for (char& c : content) c = static_cast<char>(random());  // so that gzip cannot shrink it
  struct Kind {
    const char* name;
    std::string target;
    std::string file;
    int64_t racyWindowNanos;
    size_t mayHold;
  };
  const std::vector<Kind> kinds = {
      // Two versions of it may carry one key: never shared; streamed beyond the budget.
      {"a file written just now", "/fresh.bin", "fresh.bin", kRacyWindowNanos,
       kFillBudgetBytes + kClients * kStreamBytes},
      // Settled: one body for all.
      {"an index page", "/site/", "site/index.html", kTestWindowNanos,
       2 * content.size() + kClients * kRequestBytes},
  };
  for (const Kind& kind : kinds) {
    TempTree tree;
    tree.Dir("site");
    tree.File(kind.file, content);
    if (kind.racyWindowNanos == kTestWindowNanos) {
      tree.SetMtime(kind.file, kOldSeconds, 0);
      settle();
    }
    CacheLimits limits;
    limits.racyWindowNanos = kind.racyWindowNanos;
    utils::GzipHandler handler(
        std::make_unique<StripPrefix>("/", std::make_unique<FileServer>(tree.Root(), limits)), "",
        "");
    httpserver::EventLoop loop;
    std::vector<std::unique_ptr<testing_support::MemoryIo>> sockets;
    std::vector<std::unique_ptr<httpserver::ConnectionContext>> contexts;
    std::vector<httpserver::Connection*> connections;
    ::malloc_trim(0);
    const size_t before = heapInUse();
    for (int i = 0; i < kClients; ++i) {
      auto& io = *sockets.emplace_back(std::make_unique<testing_support::MemoryIo>());
      io.sendRoom = kSocketRoom;
      io.input = "GET " + kind.target + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
      contexts.push_back(std::make_unique<httpserver::ConnectionContext>(
          httpserver::ConnectionContext{loop, io, handler}));
      connections.push_back(new httpserver::Connection(*contexts.back(), 100 + i, sockaddr_in6{}));
      connections.back()->Start();
      for (int turn = 0; turn < 10'000 && loop.HasDeferred(); ++turn) loop.RunPending();
    }
    const size_t held = heapInUse() - before;
    for (const auto& io : sockets) {
      ASSERT_EQ(io->output.size(), static_cast<size_t>(kSocketRoom)) << kind.name;
    }
    // Under a sanitizer the heap is its own; the answers still go as they should.
    if (!kSanitized) {
      EXPECT_LT(held, kind.mayHold) << kind.name << ": " << (held >> 20) << " MiB held";
    }
    // The clients go away: every body and compressor is let go.
    for (int i = 0; i < kClients; ++i) {
      sockets[i]->shutDown = true;
      sockets[i]->taken = sockets[i]->output.size();
      connections[i]->OnEvents(EPOLLOUT | EPOLLHUP | EPOLLERR);
    }
    for (int turn = 0; turn < 10'000 && loop.HasDeferred(); ++turn) loop.RunPending();
    for (const auto& io : sockets) EXPECT_TRUE(io->closed) << kind.name;
  }
}

}  // namespace
}  // namespace fileserver
