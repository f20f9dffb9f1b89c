#include "fileserver/file_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fileserver/file_server.h"
#include "fileserver/fixture.h"
#include "fileserver/strip_prefix.h"
#include "mediatype/mediatype.h"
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

TEST(FileCacheTest, LeastRecentlyUsedLeavesFirstAndKindsAreApart) {
  CacheLimits limits;
  limits.budgetBytes = 3 * 1400;  // three bodies of 1000 bytes with their bookkeeping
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
  tree.File("a.txt", kOld);  // written just now: within the racy window
  Site site(tree.Root());
  EXPECT_EQ(site.Get("/a.txt", true).status, 200);
  EXPECT_EQ(site.Get("/a.txt", false).body, kOld);
  EXPECT_EQ(site.server->Cache().Entries(), 0u);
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

}  // namespace
}  // namespace fileserver
