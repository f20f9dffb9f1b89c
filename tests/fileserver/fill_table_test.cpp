#include "fileserver/fill_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fileserver {
namespace {

using Verdict = FillTable::Verdict;

constexpr std::string_view kType = "text/plain; charset=utf-8";
constexpr size_t kPeak = 3000;
constexpr size_t kBody = 1000;

FileKey keyOf(ino_t inode, int64_t mtime = 1'700'000'000) {
  FileKey key;
  key.device = 1;
  key.inode = inode;
  key.size = 100;
  key.mode = 0100644;
  key.modified = {mtime, 0};
  key.changed = {mtime, 0};
  return key;
}

// What a fill makes: a body for `key`, handed to the table with `shareable`.
std::shared_ptr<KeptBody> finish(FillTable::Ticket& ticket, const FileKey& key, bool shareable) {
  auto body = std::make_shared<KeptBody>();
  body->key = key;
  body->contentType = kType;
  ticket.Done(body, kBody, shareable);
  return body;
}

TEST(FillTableTest, ConcurrentMissesOfOneFileShareOneBody) {
  FillTable table(100 * kPeak);
  const FileKey key = keyOf(7);
  FillTable::Claim first = table.Begin(key, BodyKind::kGzip, kType, kPeak, true, true);
  ASSERT_EQ(first.verdict, Verdict::kMake);
  EXPECT_EQ(table.UsedBytes(), kPeak);
  // While it is made, the others wait for it rather than make their own.
  FillTable::Claim second = table.Begin(key, BodyKind::kGzip, kType, kPeak, true, true);
  EXPECT_EQ(second.verdict, Verdict::kWait);
  EXPECT_EQ(table.UsedBytes(), kPeak);
  std::shared_ptr<KeptBody> made = finish(first.ticket, key, true);
  EXPECT_EQ(table.UsedBytes(), kBody);
  for (bool mayMake : {true, false}) {
    FillTable::Claim later = table.Begin(key, BodyKind::kGzip, kType, kPeak, true, mayMake);
    EXPECT_EQ(later.verdict, Verdict::kShare);
    EXPECT_EQ(later.body, made);
  }
  // Another kind of body of the same file is another body.
  EXPECT_EQ(table.Begin(key, BodyKind::kPlain, kType, kPeak, true, true).verdict, Verdict::kMake);
  // Once the last request sending it lets it go, its memory and its place go with it.
  made.reset();
  EXPECT_EQ(table.UsedBytes(), 0u);
  EXPECT_EQ(table.Files(), 0u);
  EXPECT_EQ(table.Begin(key, BodyKind::kGzip, kType, kPeak, true, true).verdict, Verdict::kMake);
}

TEST(FillTableTest, ABodyIsSharedOnlyForTheSameVersionAndType) {
  FillTable table(100 * kPeak);
  const FileKey old = keyOf(7);
  const FileKey changed = keyOf(7, 1'700'000'001);
  FillTable::Claim first = table.Begin(old, BodyKind::kGzip, kType, kPeak, true, true);
  ASSERT_EQ(first.verdict, Verdict::kMake);
  // The file changed while the first fill read it: the newer version is made apart.
  FillTable::Claim newer = table.Begin(changed, BodyKind::kGzip, kType, kPeak, true, true);
  ASSERT_EQ(newer.verdict, Verdict::kMake);
  std::shared_ptr<KeptBody> oldBody = finish(first.ticket, old, true);
  EXPECT_EQ(table.Begin(changed, BodyKind::kGzip, kType, kPeak, true, false).verdict,
            Verdict::kWait);
  EXPECT_NE(table.Begin(old, BodyKind::kGzip, kType, kPeak, true, false).verdict, Verdict::kShare);
  std::shared_ptr<KeptBody> newBody = finish(newer.ticket, changed, true);
  EXPECT_EQ(table.Begin(changed, BodyKind::kGzip, kType, kPeak, true, false).body, newBody);
  // The same file under another type (a link with another extension) is not shared.
  EXPECT_EQ(table.Begin(changed, BodyKind::kGzip, "text/html", kPeak, true, false).verdict,
            Verdict::kStream);
  // A body whose file changed under it is sent by its maker, and shared with nobody.
  const FileKey third = keyOf(8);
  FillTable::Claim moved = table.Begin(third, BodyKind::kGzip, kType, kPeak, true, true);
  std::shared_ptr<KeptBody> movedBody = finish(moved.ticket, third, false);
  EXPECT_EQ(table.Begin(third, BodyKind::kGzip, kType, kPeak, true, false).verdict,
            Verdict::kStream);
}

TEST(FillTableTest, UnsettledFilesAreNeitherSharedNorWaitedFor) {
  FillTable table(100 * kPeak);
  const FileKey key = keyOf(7);
  FillTable::Claim a = table.Begin(key, BodyKind::kGzip, kType, kPeak, false, true);
  FillTable::Claim b = table.Begin(key, BodyKind::kGzip, kType, kPeak, false, true);
  ASSERT_EQ(a.verdict, Verdict::kMake);
  ASSERT_EQ(b.verdict, Verdict::kMake);
  EXPECT_EQ(table.Files(), 0u);
  std::shared_ptr<KeptBody> bodyA = finish(a.ticket, key, false);
  std::shared_ptr<KeptBody> bodyB = finish(b.ticket, key, false);
  EXPECT_EQ(table.UsedBytes(), 2 * kBody);  // both count while they are sent
  bodyA.reset();
  bodyB.reset();
  EXPECT_EQ(table.UsedBytes(), 0u);
}

TEST(FillTableTest, TheBudgetBoundsBodiesBeingMadeAndSent) {
  FillTable table(2 * kPeak);
  std::vector<std::shared_ptr<KeptBody>> sending;
  ino_t inode = 1;
  // Each fill needs its peak while it is made and its body's size while that is sent.
  for (;;) {
    FillTable::Claim claim = table.Begin(keyOf(inode), BodyKind::kGzip, kType, kPeak, true, true);
    if (claim.verdict == Verdict::kStream) break;
    ASSERT_EQ(claim.verdict, Verdict::kMake);
    sending.push_back(finish(claim.ticket, keyOf(inode++), true));
  }
  EXPECT_EQ(sending.size(), (2 * kPeak - kPeak) / kBody + 1);
  EXPECT_EQ(table.UsedBytes(), sending.size() * kBody);
  // A fill that fails gives its peak back; so does every body once sent.
  sending.pop_back();
  {
    FillTable::Claim failing = table.Begin(keyOf(inode), BodyKind::kGzip, kType, kPeak, true, true);
    ASSERT_EQ(failing.verdict, Verdict::kMake);
    EXPECT_EQ(table.Begin(keyOf(inode), BodyKind::kGzip, kType, kPeak, true, true).verdict,
              Verdict::kWait);
  }
  EXPECT_EQ(table.Begin(keyOf(inode), BodyKind::kGzip, kType, kPeak, true, false).verdict,
            Verdict::kStream);
  sending.clear();
  EXPECT_EQ(table.UsedBytes(), 0u);
  EXPECT_EQ(table.Files(), 0u);
  // Too large for the whole budget: never made, always streamed.
  EXPECT_EQ(table.Begin(keyOf(99), BodyKind::kGzip, kType, 3 * kPeak, true, true).verdict,
            Verdict::kStream);
}

// Workers making, sharing and letting go of the bodies of a few files at once leave
// nothing behind.
TEST(FillTableTest, WorkersAtOnceLeaveNothingBehind) {
  FillTable table(8 * kPeak);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&table, w] {
      std::vector<std::shared_ptr<const KeptBody>> held;
      for (int i = 0; i < 2000; ++i) {
        const FileKey key = keyOf(static_cast<ino_t>(i % 3));
        FillTable::Claim claim =
            table.Begin(key, BodyKind::kGzip, kType, kPeak, (i + w) % 4 != 0, true);
        if (claim.verdict == Verdict::kMake) held.push_back(finish(claim.ticket, key, i % 5 != 0));
        if (claim.verdict == Verdict::kShare) held.push_back(claim.body);
        if (held.size() > 3) held.erase(held.begin());
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(table.UsedBytes(), 0u);
  EXPECT_EQ(table.Files(), 0u);
}

}  // namespace
}  // namespace fileserver
