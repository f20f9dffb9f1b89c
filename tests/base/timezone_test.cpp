/*
 * Checks how a zone is picked from a TZ-style string, how TZif data is parsed, and which
 * abbreviation and offset hold at a given instant. Tests get a zone either from the host's
 * database or fixture files through ChooseZone, or from bytes built in memory by Block, TZifV1,
 * TZif and RuleZone and handed to FromTZif. At turns UTC calendar fields into the instant to look
 * up, and ExpectState compares the answer. Tests that need the host's database skip themselves
 * when it is absent. Lookups share a per-thread cache, so some tests depend on the order of their
 * lookups to hit it or to defeat it.
 */
#include "base/timezone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"

namespace base {
namespace {

const std::string kZoneinfo = "/usr/share/zoneinfo";
// The macro is wrapped in std::string first because two string literals cannot be joined with +.
const std::string kFixtures = std::string(MERIDIAN_TEST_DATA) + "/base/zoneinfo";

// stat follows symbolic links, so a dangling link counts as absent, and a directory counts as
// present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in:
// inside a helper it would leave only the helper and the test would run on. One zone's file stands
// for the whole database.
#define REQUIRE_ZONEINFO()                                                      \
  if (!Exists(kZoneinfo + "/America/New_York")) {                               \
    GTEST_SKIP() << "no zone database at " << kZoneinfo << " (install tzdata)"; \
  }

// The fields are read as UTC, whatever zone is under test. For example, At(2025, 3, 30, 1) is the
// instant at which Berlin goes to summer time, 02:00 by its own winter clock.
int64_t At(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  CivilTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return UnixFromCivil(t);
}

// Both checks are EXPECT, so a wrong abbreviation does not hide a wrong offset. The zone's name
// and the instant are printed because many calls run in loops, where the line alone does not tell
// which case failed.
void ExpectState(const TimeZone& zone, int64_t t, std::string_view abbreviation, int32_t offset) {
  const ZoneState s = zone.Lookup(t);
  EXPECT_EQ(s.abbreviation, abbreviation) << zone.Name() << " at " << t;
  EXPECT_EQ(s.offset, offset) << zone.Name() << " at " << t;
}

// ---- A small TZif writer for hand-made zones (RFC 8536 3) ----

struct Type {
  // Seconds east of UTC, so New York's winter time is -18000. This is the opposite sign to the
  // footer rules, where the same offset is written EST5.
  int32_t offset;
  bool isDst;
  std::string abbreviation;
};

// TZif integers are big-endian, so the highest byte goes first: 3600 is 0x00000E10 and comes out
// as 00 00 0E 10.
void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Writes one header and its data in the order the format fixes: times, type indices, type records,
// then abbreviations. Nothing is validated, which lets tests pass unsorted times or bad indices on
// purpose. The caller must give as many indices as times, since only the number of times is
// written to the header.
std::string Block(char version, int width, const std::vector<int64_t>& times,
                  const std::vector<uint8_t>& idx, const std::vector<Type>& types) {
  std::string chars;
  std::vector<uint8_t> charIndex;
  for (const Type& t : types) {
    // A type refers to its abbreviation by byte position, taken before the text is appended. With
    // EST and EDT the positions are 0 and 4, as each name takes three letters and a NUL. The
    // position is stored in one byte, so all names together must stay short enough for it.
    charIndex.push_back(static_cast<uint8_t>(chars.size()));
    chars += t.abbreviation;
    chars.push_back('\0');
  }
  std::string s = "TZif";
  s.push_back(version);
  // The format reserves 15 bytes after the version. With them the header is 4 + 1 + 15 + 24 = 44
  // bytes long.
  s.append(15, '\0');
  // The order of the six counts is fixed: UT/local indicators, standard/wall indicators, leap
  // seconds, transitions, types, abbreviation bytes. The first three are zero, so none of those
  // sections is written below.
  for (uint32_t v : {0u, 0u, 0u, static_cast<uint32_t>(times.size()),
                     static_cast<uint32_t>(types.size()), static_cast<uint32_t>(chars.size())}) {
    Put32(s, v);
  }
  for (int64_t t : times) {
    // The high half must come first. For -3000000000 the halves are 0xFFFFFFFF and 1294967296; at
    // width 4 only the low half is written, so a time outside the signed 32-bit range would be
    // read back as a different instant.
    if (width == 8) Put32(s, static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32));
    Put32(s, static_cast<uint32_t>(t));
  }
  for (uint8_t i : idx) s.push_back(static_cast<char>(i));
  for (size_t i = 0; i < types.size(); ++i) {
    Put32(s, static_cast<uint32_t>(types[i].offset));
    // Each type record is six bytes: a four-byte offset, the daylight flag and the abbreviation
    // position. AbbreviationIndexOutOfRangeIsRejected relies on the position being the last of
    // them.
    s.push_back(types[i].isDst ? 1 : 0);
    s.push_back(static_cast<char>(charIndex[i]));
  }
  return s + chars;
}

std::string TZifV1(const std::vector<int64_t>& times, const std::vector<uint8_t>& idx,
                   const std::vector<Type>& types) {
  return Block('\0', 4, times, idx, types);
}

// Version 2 or 3: an empty version 1 block, the 64-bit block and the footer.
std::string TZif(char version, const std::vector<int64_t>& times, const std::vector<uint8_t>& idx,
                 const std::vector<Type>& types, const std::string& footer) {
  // The leading version 1 block carries one dummy type because a block without types is not valid.
  // It takes 44 + 6 + 4 = 54 bytes, which a reader of version 2 or 3 has to skip by its counts.
  // The footer stands between two newlines, and both are written even when it is empty.
  return Block(version, 4, {}, {}, {{0, false, "XXX"}}) + Block(version, 8, times, idx, types) +
         "\n" + footer + "\n";
}

// Only a footer rule: every instant is governed by it.
std::optional<TimeZone> RuleZone(const std::string& rule) {
  // Version 3 is used so that rule times may be negative or run past 24 hours. The table's only
  // type is XXX at offset 0, so a lookup that ignored the rule would show up as a wrong offset in
  // tests whose rule has another one.
  return TimeZone::FromTZif(TZif('3', {}, {}, {{0, false, "XXX"}}, rule), rule);
}

// ---- ChooseZone against the host's zone database ----

TEST(ChooseZoneTest, UnsetIsLocaltimeNamedLocal) {
  const TimeZone zone = ChooseZone(std::nullopt);
  const int64_t now = 1750000000;
  if (!Exists("/etc/localtime")) {
    EXPECT_EQ(zone.Name(), "UTC");
    ExpectState(zone, now, "UTC", 0);
    return;
  }
  EXPECT_EQ(zone.Name(), "Local");
  // Loaded under another name, so the zone from ChooseZone is compared by its answers and not by
  // its name.
  const auto file = TimeZone::FromFile("/etc/localtime", "x");
  ASSERT_TRUE(file.has_value());
  // The year 2100 is included to compare the two zones far beyond the present as well.
  for (int64_t t : {int64_t{0}, now, At(2025, 7, 1), At(2100, 7, 1)}) {
    ExpectState(zone, t, file->Lookup(t).abbreviation, file->Lookup(t).offset);
  }
  char target[4096];
  // readlink does not terminate the buffer, so the string is built from the returned length. It
  // returns -1 when the path is not a link; link is then empty and the last check is skipped.
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  const std::string link = n > 0 ? std::string(target, n) : "";
  if (link.ends_with("/UTC") || link.ends_with("/Etc/UTC")) ExpectState(zone, now, "UTC", 0);
}

TEST(ChooseZoneTest, EmptyAndUTCAreUTC) {
  // Dropping the colon turns the last two into "UTC" and "", so they must act like the first two.
  // An empty value is not the same as an unset one, which selects the local time file.
  for (std::string_view tz : {"", "UTC", ":UTC", ":"}) {
    const TimeZone zone = ChooseZone(tz);
    EXPECT_EQ(zone.Name(), "UTC") << "TZ=" << tz;
    ExpectState(zone, 1750000000, "UTC", 0);
    ExpectState(zone, -5000000000, "UTC", 0);
  }
}

TEST(ChooseZoneTest, BerlinFollowsDaylightSaving) {
  REQUIRE_ZONEINFO();
  const TimeZone zone = ChooseZone("Europe/Berlin");
  EXPECT_EQ(zone.Name(), "Europe/Berlin");
  ExpectState(zone, At(2025, 1, 15, 12), "CET", 3600);
  ExpectState(zone, At(2025, 7, 15, 12), "CEST", 7200);
}

TEST(ChooseZoneTest, NewYorkAndShanghai) {
  REQUIRE_ZONEINFO();
  const TimeZone ny = ChooseZone("America/New_York");
  EXPECT_EQ(ny.Name(), "America/New_York");
  ExpectState(ny, At(2025, 1, 15, 12), "EST", -18000);
  ExpectState(ny, At(2025, 7, 15, 12), "EDT", -14400);

  const TimeZone shanghai = ChooseZone("Asia/Shanghai");
  EXPECT_EQ(shanghai.Name(), "Asia/Shanghai");
  ExpectState(shanghai, At(2025, 1, 15, 12), "CST", 28800);
  // China keeps one offset all year, so July must answer as January does.
  ExpectState(shanghai, At(2025, 7, 15, 12), "CST", 28800);
}

TEST(ChooseZoneTest, LeadingColonIsDropped) {
  REQUIRE_ZONEINFO();
  const TimeZone zone = ChooseZone(":Europe/Berlin");
  EXPECT_EQ(zone.Name(), "Europe/Berlin");
  ExpectState(zone, At(2025, 1, 15, 12), "CET", 3600);
}

TEST(ChooseZoneTest, AbsolutePathIsNamedByThePath) {
  REQUIRE_ZONEINFO();
  const std::string path = kZoneinfo + "/Asia/Tokyo";
  const TimeZone zone = ChooseZone(path);
  // The whole path is kept as the name, even though it lies under the database root and could be
  // shortened to Asia/Tokyo.
  EXPECT_EQ(zone.Name(), path);
  ExpectState(zone, At(2025, 7, 15, 12), "JST", 32400);

  const TimeZone colon = ChooseZone(":" + path);
  EXPECT_EQ(colon.Name(), path);
  ExpectState(colon, At(2025, 7, 15, 12), "JST", 32400);
}

TEST(ChooseZoneTest, EtcLocaltimePathIsNamedLocal) {
  if (!Exists("/etc/localtime")) GTEST_SKIP() << "no /etc/localtime";
  // The exception to naming by path: this one path gets the same name as an unset TZ.
  EXPECT_EQ(ChooseZone("/etc/localtime").Name(), "Local");
  EXPECT_EQ(ChooseZone(":/etc/localtime").Name(), "Local");
}

TEST(ChooseZoneTest, MissingZoneIsUTC) {
  // The last two name a directory in the usual database, not a zone file. No database is required
  // here, since its absence leads to the same fallback.
  for (std::string_view tz : {"Nowhere/Atlantis", "/no/such/zone/file", "Europe", "Europe/"}) {
    const TimeZone zone = ChooseZone(tz);
    EXPECT_EQ(zone.Name(), "UTC") << "TZ=" << tz;
    ExpectState(zone, 1750000000, "UTC", 0);
  }
}

TEST(ChooseZoneTest, DotDotNameIsRefused) {
  REQUIRE_ZONEINFO();
  // The file exists: only the ".." keeps it from being loaded.
  ASSERT_TRUE(Exists(kZoneinfo + "/../zoneinfo/Europe/Berlin"));
  // One name has the ".." at the front and the other in the middle. The second never leaves the
  // root, yet it is refused as well.
  for (std::string_view tz : {"../zoneinfo/Europe/Berlin", "Europe/../Europe/Berlin"}) {
    const TimeZone zone = ChooseZone(tz);
    EXPECT_EQ(zone.Name(), "UTC") << "TZ=" << tz;
    ExpectState(zone, At(2025, 7, 15, 12), "UTC", 0);
  }
}

TEST(ChooseZoneTest, EmbeddedNulIsRefused) {
  REQUIRE_ZONEINFO();
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL; a view made from a plain literal would end there.
  // Cut at the NUL, both strings name zones that exist, so passing them on as C strings would load
  // Berlin or Tokyo instead of falling back to UTC.
  for (std::string_view tz : {"Europe/Berlin\0junk"sv, "/usr/share/zoneinfo/Asia/Tokyo\0x"sv}) {
    const TimeZone zone = ChooseZone(tz);
    EXPECT_EQ(zone.Name(), "UTC");
    ExpectState(zone, At(2025, 7, 15, 12), "UTC", 0);
  }
}

TEST(ChooseZoneTest, FixtureRootIsUsed) {
  // The second argument replaces the database root, so this test does not depend on the host. The
  // two instants that follow are the last second of 1999 and the first of 2000 in UTC.
  const TimeZone zone = ChooseZone("Fixture/Valid", kFixtures);
  EXPECT_EQ(zone.Name(), "Fixture/Valid");
  ExpectState(zone, 946684799, "LMT", 14400);
  ExpectState(zone, 946684800, "+0530", 19800);
  ExpectState(zone, At(2200, 1, 1), "+0530", 19800);
}

TEST(ChooseZoneTest, TruncatedOrGarbageFileIsUTC) {
  for (std::string_view name : {"Fixture/Truncated", "Fixture/Garbage"}) {
    const TimeZone zone = ChooseZone(name, kFixtures);
    EXPECT_EQ(zone.Name(), "UTC") << name;
    ExpectState(zone, 946684800, "UTC", 0);
    // FromFile reports the failure as an empty optional; turning that into UTC is ChooseZone's
    // work.
    EXPECT_FALSE(TimeZone::FromFile(kFixtures + "/" + std::string(name), "x").has_value());
    // The same files by absolute path.
    EXPECT_EQ(ChooseZone(kFixtures + "/" + std::string(name)).Name(), "UTC");
  }
}

TEST(LocalZoneTest, ChosenOnceFromTZ) {
  const TimeZone& first = LocalZone();
  // Comparing addresses shows that repeated calls return the same object, not an equal copy.
  EXPECT_EQ(&first, &LocalZone());
  const char* tz = std::getenv("TZ");
  // getenv returns null for an unset variable, which has to become nullopt: a set but empty TZ
  // means UTC, while an unset one means the local time file. The comparison holds only while TZ
  // stays unchanged in this process, as LocalZone keeps its first choice.
  const TimeZone expected = ChooseZone(tz ? std::optional<std::string_view>(tz) : std::nullopt);
  EXPECT_EQ(first.Name(), expected.Name());
  ExpectState(first, 1750000000, expected.Lookup(1750000000).abbreviation,
              expected.Lookup(1750000000).offset);
}

// ---- Transitions and the footer rule in real zones ----

TEST(ZoneLookupTest, NewYorkSwitchesAtTheInstant) {
  REQUIRE_ZONEINFO();
  const TimeZone ny = ChooseZone("America/New_York");
  ExpectState(ny, 1741503599, "EST", -18000);  // 2025-03-09 01:59:59 EST
  ExpectState(ny, 1741503600, "EDT", -14400);  // 03:00:00 EDT
  ExpectState(ny, 1762063199, "EDT", -14400);  // 2025-11-02 01:59:59 EDT
  ExpectState(ny, 1762063200, "EST", -18000);  // 01:00:00 EST
}

TEST(ZoneLookupTest, BerlinSwitchesAtTheInstant) {
  REQUIRE_ZONEINFO();
  const TimeZone berlin = ChooseZone("Europe/Berlin");
  // Each pair is the last second before a change and the change itself. Berlin changes at 01:00
  // UTC both ways: 1743296400 is 2025-03-30 01:00 UTC and 1761440400 is 2025-10-26 01:00 UTC.
  ExpectState(berlin, 1743296399, "CET", 3600);
  ExpectState(berlin, 1743296400, "CEST", 7200);
  ExpectState(berlin, 1761440399, "CEST", 7200);
  ExpectState(berlin, 1761440400, "CET", 3600);
}

TEST(ZoneLookupTest, FooterRuleGovernsFarFuture) {
  REQUIRE_ZONEINFO();
  const TimeZone ny = ChooseZone("America/New_York");
  ExpectState(ny, At(2100, 1, 15, 12), "EST", -18000);
  ExpectState(ny, At(2100, 7, 1, 12), "EDT", -14400);
  // Second Sunday of March 2100 is the 14th: 02:00 EST is 07:00 UTC.
  ExpectState(ny, 4108690799, "EST", -18000);
  // 2100 is divisible by 100 but not by 400, so it has no February 29. Counting one would move the
  // weekdays from March on and with them both changes.
  ExpectState(ny, 4108690800, "EDT", -14400);
  // First Sunday of November 2100 is the 7th: 02:00 EDT is 06:00 UTC.
  ExpectState(ny, 4129250399, "EDT", -14400);
  ExpectState(ny, 4129250400, "EST", -18000);

  const TimeZone sydney = ChooseZone("Australia/Sydney");
  // South of the equator January is the daylight half, so the daylight period runs across New
  // Year.
  ExpectState(sydney, At(2100, 1, 15, 12), "AEDT", 39600);
  ExpectState(sydney, At(2100, 7, 15, 12), "AEST", 36000);
}

TEST(ZoneLookupTest, CachedAndUncachedLookupsAgree) {
  REQUIRE_ZONEINFO();
  // Hourly across the end of the fat table (2037) and into the footer's years. The first
  // pass walks forward on one zone, so the thread's cache answers most lookups; the second
  // looks up another zone in between, so every answer is computed anew.
  const TimeZone ny = ChooseZone("America/New_York");
  const TimeZone other = TimeZone::UTC();
  std::vector<ZoneState> walked;
  // The step is one second short of an hour, so the samples drift through the hour instead of
  // landing on the same second each time.
  for (int64_t t = At(2036, 1, 1); t < At(2039, 1, 1); t += 3599) walked.push_back(ny.Lookup(t));
  size_t i = 0;
  for (int64_t t = At(2036, 1, 1); t < At(2039, 1, 1); t += 3599, ++i) {
    // The answer is discarded; the call is made only to push New York out of this thread's cache.
    // Both loops must use the same bounds and step, or walked[i] would belong to another instant.
    other.Lookup(t);
    const ZoneState fresh = ny.Lookup(t);
    ASSERT_EQ(walked[i].abbreviation, fresh.abbreviation) << t;
    ASSERT_EQ(walked[i].offset, fresh.offset) << t;
    // Guards against both passes agreeing on the same wrong offset.
    ASSERT_TRUE(fresh.offset == -18000 || fresh.offset == -14400) << t;
  }
}

TEST(ZoneLookupTest, RuleTimesPastTheYearAgreeCachedAndUncached) {
  // Rule times up to 167 hours carry a change into the next year, past that year's own
  // first change. Whichever instant is looked up first, the answers must agree.
  for (const char* rule : {"EST5EDT,0/0,J365/38", "EST5EDT,0/-100,J365/167", "XXX3YYY,0/-167,1/-160"}) {
    // In the first rule, daylight time starts on January 1 at 00:00 EST, which is 05:00 UTC. It
    // ends 38 hours into December 31, at 14:00 EDT on the next January 1, or 18:00 UTC. The old
    // year's end thus falls 13 hours after the new year's start, and a lookup that considers one
    // year alone can miss it.
    const auto zone = RuleZone(rule);
    ASSERT_TRUE(zone.has_value()) << rule;
    const TimeZone other = TimeZone::UTC();
    std::vector<int64_t> instants;
    for (int64_t year = 1968; year <= 1972; ++year) {
      // The window runs from December 20 to January 12, wide enough for shifts of up to 167 hours,
      // just under seven days, either way. The years lie on both sides of 1970, so negative
      // instants are covered too.
      for (int64_t t = At(year, 12, 20); t < At(year + 1, 1, 12); t += 3 * 3600 + 1) instants.push_back(t);
    }
    std::vector<ZoneState> walked;
    for (int64_t t : instants) walked.push_back(zone->Lookup(t));
    for (size_t i = 0; i < instants.size(); ++i) {
      other.Lookup(instants[i]);
      const ZoneState fresh = zone->Lookup(instants[i]);
      ASSERT_EQ(walked[i].abbreviation, fresh.abbreviation) << rule << " at " << instants[i];
      ASSERT_EQ(walked[i].offset, fresh.offset) << rule << " at " << instants[i];
    }
  }
}

TEST(ZoneLookupTest, AlternatingZonesOnOneThread) {
  REQUIRE_ZONEINFO();
  const TimeZone berlin = ChooseZone("Europe/Berlin");
  const TimeZone ny = ChooseZone("America/New_York");
  // Every lookup is for a different zone than the one before it, and two of them share an instant.
  // A cache that matched on time alone would return the other zone's answer.
  for (int i = 0; i < 3; ++i) {
    ExpectState(berlin, At(2025, 7, 1), "CEST", 7200);
    ExpectState(ny, At(2025, 7, 1), "EDT", -14400);
    ExpectState(berlin, At(2025, 1, 1), "CET", 3600);
    ExpectState(ny, At(2100, 1, 1, 12), "EST", -18000);
  }
}

TEST(ZoneLookupTest, ConcurrentLookupsAgree) {
  REQUIRE_ZONEINFO();
  const TimeZone ny = ChooseZone("America/New_York");
  const TimeZone berlin = ChooseZone("Europe/Berlin");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int n = 0; n < 4; ++n) {
    // n is captured by value because the loop goes on changing it while the thread runs. The zones
    // are shared by reference, so their lookups must be safe to run at the same time.
    threads.emplace_back([&, n] {
      for (int64_t t = At(2020, 1, 1) + n * 997; t < At(2060, 1, 1); t += 86400 * 3 + 7) {
        const ZoneState a = ny.Lookup(t), b = berlin.Lookup(t);
        // Abbreviation and offset are checked as a pair, so a state mixed from two lookups, such
        // as EST with -14400, counts as a failure.
        const bool nyOk = (a.abbreviation == "EST" && a.offset == -18000) ||
                          (a.abbreviation == "EDT" && a.offset == -14400);
        const bool berlinOk = (b.abbreviation == "CET" && b.offset == 3600) ||
                              (b.abbreviation == "CEST" && b.offset == 7200);
        // Each thread writes only its own element, so no lock is needed as long as the vector is
        // not resized. The counts are read after the joins.
        failures[n] += !nyOk + !berlinOk;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(ZoneLookupTest, ExtremeInstantsDoNotBreak) {
  REQUIRE_ZONEINFO();
  const TimeZone ny = ChooseZone("America/New_York");
  // These are the ends of the 64-bit range and two instants some 35 million years from 1970, where
  // year arithmetic or adding an offset could overflow.
  for (int64_t t : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    int64_t{1} << 50, -(int64_t{1} << 50)}) {
    const ZoneState s = ny.Lookup(t);
    EXPECT_FALSE(s.abbreviation.empty());
  }
  // Before the first transition New York is on local mean time, 4 h 56 min 2 s behind UTC: 14400 +
  // 3360 + 2 = 17762.
  ExpectState(ny, std::numeric_limits<int64_t>::min(), "LMT", -17762);
}

// ---- FromTZif on hand-made data ----

TEST(FromTZifTest, Version1Table) {
  const std::vector<Type> types = {{3600, false, "AAA"}, {7200, true, "BBB"}, {0, false, "CCC"}};
  // The indices {1, 0, 2} make BBB hold from 100, AAA from 200 and CCC from 300. A transition
  // belongs to the new type, so 199 is still BBB and 200 is AAA.
  const auto zone = TimeZone::FromTZif(TZifV1({100, 200, 300}, {1, 0, 2}, types), "v1");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->Name(), "v1");
  ExpectState(*zone, -1000000, "AAA", 3600);  // before the first: type 0
  ExpectState(*zone, 99, "AAA", 3600);
  ExpectState(*zone, 100, "BBB", 7200);
  ExpectState(*zone, 199, "BBB", 7200);
  ExpectState(*zone, 200, "AAA", 3600);
  ExpectState(*zone, 300, "CCC", 0);
  ExpectState(*zone, 5000000000, "CCC", 0);  // no footer: the last type stays
}

TEST(FromTZifTest, Version2UsesThe64BitBlockAndFooter) {
  const std::vector<Type> types = {{-18000, false, "EST"}, {-14400, true, "EDT"}};
  // A transition before 1901 only fits the 64-bit block.
  const int64_t early = -3000000000;
  const auto zone = TimeZone::FromTZif(
      TZif('2', {early, At(2000, 4, 2, 7)}, {1, 0}, types, "EST5EDT,M3.2.0,M11.1.0"), "v2");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, early - 1, "EST", -18000);
  ExpectState(*zone, early, "EDT", -14400);
  // The footer alone would say EDT here, as its daylight time starts in March. The table says EST,
  // which shows that the footer takes over only after the last transition.
  ExpectState(*zone, At(2000, 4, 2, 7), "EST", -18000);  // the last transition itself
  ExpectState(*zone, At(2030, 7, 1), "EDT", -14400);     // after it: the footer
  ExpectState(*zone, At(2030, 12, 1), "EST", -18000);
}

TEST(FromTZifTest, Version2WithoutFooterRuleKeepsLastType) {
  const std::vector<Type> types = {{0, false, "AAA"}, {3600, false, "BBB"}};
  const auto zone = TimeZone::FromTZif(TZif('2', {1000}, {1}, types, ""), "v2");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, 999, "AAA", 0);
  ExpectState(*zone, At(2100, 7, 1), "BBB", 3600);
}

TEST(FromTZifTest, FooterWithoutTransitionsGovernsAllTime) {
  const auto zone = RuleZone("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, At(1900, 7, 1), "CEST", 7200);
  ExpectState(*zone, At(1900, 1, 1), "CET", 3600);
  // The offset in a rule counts west of UTC, so CET-1 is one hour east. M3.5.0 is the last Sunday
  // of March, at 02:00 when no time is given: 02:00 CET is 01:00 UTC. The October change at 03:00
  // CEST is 01:00 UTC too, because each change is read on the clock in force before it.
  ExpectState(*zone, At(2025, 3, 30, 0, 59, 59), "CET", 3600);
  ExpectState(*zone, At(2025, 3, 30, 1), "CEST", 7200);
  ExpectState(*zone, At(2025, 10, 26, 0, 59, 59), "CEST", 7200);
  ExpectState(*zone, At(2025, 10, 26, 1), "CET", 3600);
}

TEST(FromTZifTest, StandardOnlyAndQuotedNames) {
  auto zone = RuleZone("<+08>-8");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, At(2025, 7, 1), "+08", 28800);
  // Angle brackets allow digits and signs in a name. The name is only text; the offset comes from
  // 3:30 after it, which is west and gives -(10800 + 1800) = -12600.
  zone = RuleZone("<-0330>3:30");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, At(2025, 7, 1), "-0330", -12600);
  zone = RuleZone("JST-9");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, 0, "JST", 32400);
}

TEST(FromTZifTest, Version3NegativeAndLongRuleTimes) {
  // America/Nuuk's rule: the changes happen at -01:00 and 00:00 local time.
  auto zone = RuleZone("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  ASSERT_TRUE(zone.has_value());
  // Last Sunday of March 2030 is the 31st; -01:00 that day in UTC-2 is the 30th 23:00 -02,
  // which is 2030-03-31 01:00 UTC.
  ExpectState(*zone, At(2030, 3, 31, 0, 59, 59), "-02", -7200);
  ExpectState(*zone, At(2030, 3, 31, 1), "-01", -3600);
  // Last Sunday of October 2030 is the 27th: 00:00 local (UTC-1) is 01:00 UTC.
  ExpectState(*zone, At(2030, 10, 27, 0, 59, 59), "-01", -3600);
  ExpectState(*zone, At(2030, 10, 27, 1), "-02", -7200);

  // Israel's: the Thursday before the last Friday of March at 26:00, i.e. Friday 02:00.
  zone = RuleZone("IST-2IDT,M3.4.4/26,M10.5.0");
  ASSERT_TRUE(zone.has_value());
  // Fourth Thursday of March 2030 is the 28th; 26:00 is the 29th 02:00 IST = 00:00 UTC.
  ExpectState(*zone, At(2030, 3, 28, 23, 59, 59), "IST", 7200);
  // The rule gives IDT no offset of its own, so it is one hour ahead of standard time: 7200 +
  // 3600.
  ExpectState(*zone, At(2030, 3, 29, 0), "IDT", 10800);
}

TEST(FromTZifTest, PermanentDaylightTime) {
  // RFC 8536 3.3.1: "EST5EDT,0/0,J365/25" is daylight saving time all year.
  const auto zone = RuleZone("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(zone.has_value());
  // Daylight time ends 25 hours into December 31, at 01:00 EDT on January 1, which is 05:00 UTC.
  // The new year's start, 00:00 EST, is the same instant, so no gap may open. The samples at 00:00
  // and 02:00 UTC still belong to the old year's period, and the one at 05:00 is the seam itself.
  for (int64_t t : {At(2030, 1, 1, 0), At(2030, 1, 1, 2), At(2030, 1, 1, 5), At(2030, 7, 1),
                    At(2030, 12, 31, 23, 59, 59), At(2032, 2, 29, 12)}) {
    ExpectState(*zone, t, "EDT", -14400);
  }
}

TEST(FromTZifTest, JulianDaysWithAndWithoutLeapDay) {
  // Jn never counts February 29; n does. In 2032 (leap) J60 is March 1 and 59 is Feb 29.
  auto zone = RuleZone("XXX3YYY,J60/0,J300/0");
  ASSERT_TRUE(zone.has_value());
  // Midnight at three hours west of UTC is 03:00 UTC, hence the pairs around that hour.
  ExpectState(*zone, At(2032, 3, 1, 2, 59, 59), "XXX", -10800);
  ExpectState(*zone, At(2032, 3, 1, 3), "YYY", -7200);
  zone = RuleZone("XXX3YYY,59/0,300/0");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, At(2032, 2, 29, 2, 59, 59), "XXX", -10800);
  ExpectState(*zone, At(2032, 2, 29, 3), "YYY", -7200);
  ExpectState(*zone, At(2031, 3, 1, 2, 59, 59), "XXX", -10800);  // 59 is March 1 in 2031
  ExpectState(*zone, At(2031, 3, 1, 3), "YYY", -7200);
}

TEST(FromTZifTest, SouthernHemisphereRule) {
  const auto zone = RuleZone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, At(2030, 1, 1), "AEDT", 39600);
  ExpectState(*zone, At(2030, 7, 1), "AEST", 36000);
  // The start month comes after the end month, so daylight time wraps around New Year. At this
  // instant it is already 10:00 on January 1 in the zone, while the UTC year is still 2030.
  ExpectState(*zone, At(2030, 12, 31, 23), "AEDT", 39600);
}

TEST(FromTZifTest, DaylightNameWithoutDatesTakesTheUSRule) {
  // The samples lie in midwinter and midsummer, so they do not pin the exact days on which the
  // default rule changes.
  const auto zone = RuleZone("EST5EDT");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, At(2030, 1, 15), "EST", -18000);
  ExpectState(*zone, At(2030, 7, 15), "EDT", -14400);
}

TEST(FromTZifTest, EveryTruncationIsRejected) {
  const std::string good = TZif('2', {100, 200}, {1, 0}, {{0, false, "AAA"}, {3600, true, "BBB"}},
                                "AAA0BBB,M3.2.0,M11.1.0");
  ASSERT_TRUE(TimeZone::FromTZif(good, "x").has_value());
  // The loop covers the empty string up to the data without its final newline. At 54 bytes the
  // prefix is a whole version 1 block, but its header announces version 2, so the missing second
  // block must still make it fail.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(TimeZone::FromTZif(good.substr(0, n), "x").has_value()) << n << " bytes";
  }
}

TEST(FromTZifTest, MalformedDataIsRejected) {
  const std::vector<Type> types = {{0, false, "AAA"}, {3600, true, "BBB"}};
  const std::string good = TZif('2', {100, 200}, {1, 0}, types, "");
  // Shows that the base data is valid, so each rejection below comes from the one thing changed.
  ASSERT_TRUE(TimeZone::FromTZif(good, "x").has_value());

  std::string bad = good;
  bad[0] = 'X';  // magic
  EXPECT_FALSE(TimeZone::FromTZif(bad, "x").has_value());
  bad = good;
  bad[4] = '9';  // version
  EXPECT_FALSE(TimeZone::FromTZif(bad, "x").has_value());

  // Transitions out of order, a type index out of range, no types.
  EXPECT_FALSE(TimeZone::FromTZif(TZif('2', {200, 100}, {1, 0}, types, ""), "x").has_value());
  // Equal times are refused as well: transitions must strictly increase.
  EXPECT_FALSE(TimeZone::FromTZif(TZif('2', {100, 100}, {1, 0}, types, ""), "x").has_value());
  // Two types allow the indices 0 and 1, so 2 is the first one out of range.
  EXPECT_FALSE(TimeZone::FromTZif(TZif('2', {100}, {2}, types, ""), "x").has_value());
  EXPECT_FALSE(TimeZone::FromTZif(TZif('2', {}, {}, {}, ""), "x").has_value());
  // Offsets beyond the RFC's range.
  EXPECT_FALSE(
      TimeZone::FromTZif(TZif('2', {}, {}, {{100000, false, "AAA"}}, ""), "x").has_value());

  // Broken footers.
  for (std::string footer :
       {"EST5EDT,M3.2.0", "EST", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0",
        "EST5EDT,M3.2.7,M11.1.0", "<+08-8", "EST25", "EST5EDT,J0,J300", "EST5EDT,366,300",
        "EST5EDT,M3.2.0/168,M11.1.0", "EST5 junk"}) {
    // In turn: no end date, no offset, month 13, week 6, weekday 7, an unclosed bracket, an offset
    // above 24 hours, J0 where J days start at 1, day 366 where plain days end at 365, a time
    // above 167 hours, and trailing text.
    EXPECT_FALSE(TimeZone::FromTZif(TZif('3', {}, {}, types, footer), "x").has_value()) << footer;
  }
  // The footer's closing newline is missing.
  std::string open = TZif('2', {}, {}, types, "EST5");
  open.pop_back();
  EXPECT_FALSE(TimeZone::FromTZif(open, "x").has_value());
}

TEST(FromTZifTest, AbbreviationIndexOutOfRangeIsRejected) {
  std::string data = TZifV1({}, {}, {{0, false, "AAA"}});
  // The one type's designation index is the last byte before the 4 bytes "AAA\0".
  data[data.size() - 5] = 4;
  // The names take four bytes, so valid positions are 0 to 3, and 4 is the first one outside.
  EXPECT_FALSE(TimeZone::FromTZif(data, "x").has_value());
  data[data.size() - 5] = 1;  // "AA": inside the block, still NUL-terminated
  const auto zone = TimeZone::FromTZif(data, "x");
  ASSERT_TRUE(zone.has_value());
  ExpectState(*zone, 0, "AA", 0);
}

TEST(FromFileTest, UnreadablePathsGiveNothing) {
  EXPECT_FALSE(TimeZone::FromFile("/no/such/file", "x").has_value());
  // On Linux a directory can be opened for reading and only the read fails, so checking the open
  // alone would not be enough.
  EXPECT_FALSE(TimeZone::FromFile("/", "x").has_value());  // a directory
  EXPECT_FALSE(TimeZone::FromFile("", "x").has_value());
}

TEST(TimeZoneTest, UTCIsNamedUTC) {
  const TimeZone utc = TimeZone::UTC();
  EXPECT_EQ(utc.Name(), "UTC");
  ExpectState(utc, 0, "UTC", 0);
  ExpectState(utc, std::numeric_limits<int64_t>::max(), "UTC", 0);
}

}  // namespace
}  // namespace base
