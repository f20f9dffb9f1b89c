// TZif (RFC 8536) zones: the transition table, its local time types and the footer's
// POSIX TZ rule for instants past the table; and the choice of the process's zone.
//
// A lookup is a binary search over the transition times, or, past the last one, the
// footer rule evaluated for the year around the instant. Either way the answer holds
// for a whole interval of instants, which a one-entry thread_local cache remembers, so
// the usual call (the clock moved a little since the last call) is a compare or two.
#include "base/timezone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"

namespace base {
namespace {

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kMaxZoneFileBytes = 1 << 20;
constexpr size_t kTZifHeaderBytes = 44;
// RFC 8536 3.2: utoff SHOULD be in [-89999, 93599]; anything else is taken as damage.
constexpr int32_t kMinOffset = -89999;
constexpr int32_t kMaxOffset = 93599;
// POSIX offsets are at most 24 hours; RFC 8536 3.3.1 lets rule times reach 167 hours.
constexpr int kMaxOffsetHours = 24;
constexpr int kMaxRuleHours = 167;
// Past this distance from the epoch (about 2 million years) the footer rule is evaluated
// at the bound instead: its year arithmetic then stays far from overflow.
constexpr int64_t kMaxRuleInstant = int64_t{1} << 46;

// The dates of a POSIX TZ rule (Jn, n, Mm.w.d) with the local time of the change.
struct RuleDate {
  enum Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay } kind = kMonthWeekDay;
  int day = 0;  // Jn: 1..365; n: 0..365; M: weekday 0..6 (0 = Sunday)
  int week = 0, month = 0;
  int32_t time = 2 * 3600;  // seconds after local midnight; may be negative or > 24h
};

// The footer rule: "EST5EDT,M3.2.0,M11.1.0", "<+08>-8", "CET-1CEST,M3.5.0,M10.5.0/3".
struct PosixRule {
  std::string stdName, dstName;
  int32_t stdOffset = 0, dstOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  RuleDate start, end;  // start: std -> dst; end: dst -> std
};

struct LocalType {
  int32_t offset = 0;
  bool isDst = false;
  uint32_t abbreviationIndex = 0;
};

uint64_t nextZoneId() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}


// The parsed zone; TimeZone::Data is this under the header's private name.
struct ZoneData {
  // Tells cache entries apart: a new zone may sit at a freed zone's address.
  const uint64_t id = nextZoneId();
  std::string name;
  std::vector<int64_t> transitions;  // ascending
  std::vector<uint8_t> transitionTypes;
  std::vector<LocalType> types;  // at least one
  std::string abbreviations;     // NUL-separated designations
  bool hasRule = false;
  PosixRule rule;

  // Filled by Finish() once the object sits where it will stay: views into the strings.
  std::vector<ZoneState> typeStates;
  ZoneState stdState, dstState;

  void Finish() {
    typeStates.clear();
    for (const LocalType& t : types) {
      const char* p = abbreviations.c_str() + t.abbreviationIndex;
      typeStates.push_back({std::string_view(p), t.offset});
    }
    stdState = {rule.stdName, rule.stdOffset};
    dstState = {rule.dstName, rule.dstOffset};
  }
};

// The answer of a lookup and the interval [from, until) of instants it holds for.
struct Span {
  ZoneState state;
  int64_t from = kMinTime, until = kMaxTime;
};

// ---- POSIX TZ rule (RFC 8536 3.3, POSIX.1-2017 8.3, with the version 3 extensions) ----

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::optional<PosixRule> Parse() {
    PosixRule r;
    int32_t westOffset;
    if (!Name(r.stdName) || !Offset(kMaxOffsetHours, westOffset)) return std::nullopt;
    r.stdOffset = -westOffset;  // POSIX counts west of UTC as positive
    if (AtEnd()) return r;

    if (!Name(r.dstName)) return std::nullopt;
    r.hasDst = true;
    r.dstOffset = r.stdOffset + 3600;
    if (!AtEnd() && Peek() != ',') {
      if (!Offset(kMaxOffsetHours, westOffset)) return std::nullopt;
      r.dstOffset = -westOffset;
    }
    if (AtEnd()) {
      // No dates: POSIX leaves them to the implementation; glibc and Go take the US rule.
      r.start = {RuleDate::kMonthWeekDay, 0, 2, 3};
      r.end = {RuleDate::kMonthWeekDay, 0, 1, 11};
      return r;
    }
    if (!(Take(',') && Date(r.start) && Take(',') && Date(r.end) && AtEnd())) {
      return std::nullopt;
    }
    return r;
  }

 private:
  bool AtEnd() const { return pos_ == s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Three or more letters, or "<...>" holding letters, digits, '+' and '-'.
  bool Name(std::string& out) {
    const size_t begin = pos_;
    if (Take('<')) {
      while (!AtEnd() && (IsAlpha(Peek()) || IsDigit(Peek()) || Peek() == '+' || Peek() == '-')) {
        ++pos_;
      }
      out.assign(s_.substr(begin + 1, pos_ - begin - 1));
      return Take('>') && out.size() >= 3;
    }
    while (IsAlpha(Peek())) ++pos_;
    out.assign(s_.substr(begin, pos_ - begin));
    return out.size() >= 3;
  }

  // A run of digits worth at most maxValue.
  bool Number(int maxValue, int& out) {
    size_t end = pos_;
    while (end < s_.size() && IsDigit(s_[end])) ++end;
    int64_t v = 0;
    if (ParseDecimal(s_.substr(pos_, end - pos_), v) != std::errc{} || v > maxValue) return false;
    pos_ = end;
    out = static_cast<int>(v);
    return true;
  }

  // [+|-]hh[:mm[:ss]], with hh at most maxHours.
  bool Offset(int maxHours, int32_t& out) {
    const bool negative = Take('-');
    if (!negative) Take('+');
    int h, m = 0, sec = 0;
    if (!Number(maxHours, h)) return false;
    if (Take(':')) {
      if (!Number(59, m)) return false;
      if (Take(':') && !Number(59, sec)) return false;
    }
    const int32_t v = h * 3600 + m * 60 + sec;
    out = negative ? -v : v;
    return true;
  }

  // Jn | n | Mm.w.d, then an optional /time.
  bool Date(RuleDate& d) {
    if (Take('J')) {
      d.kind = RuleDate::kJulianNoLeap;
      if (!Number(365, d.day) || d.day < 1) return false;
    } else if (Take('M')) {
      d.kind = RuleDate::kMonthWeekDay;
      if (!(Number(12, d.month) && d.month >= 1 && Take('.') && Number(5, d.week) && d.week >= 1 &&
            Take('.') && Number(6, d.day))) {
        return false;
      }
    } else {
      d.kind = RuleDate::kZeroBasedDay;
      if (!Number(365, d.day)) return false;
    }
    d.time = 2 * 3600;
    if (Take('/')) return Offset(kMaxRuleHours, d.time);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The day (days since the epoch) on which `d` falls in `year`.
int64_t ruleDay(const RuleDate& d, int64_t year) {
  const int64_t jan1 = DaysFromCivil(year, 1, 1);
  switch (d.kind) {
    case RuleDate::kJulianNoLeap:  // Feb 29 is never counted
      return jan1 + d.day - 1 + (IsLeapYear(year) && d.day >= 60);
    case RuleDate::kZeroBasedDay:
      return jan1 + d.day;
    case RuleDate::kMonthWeekDay:
      break;
  }
  const int64_t first = DaysFromCivil(year, d.month, 1);
  const int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // epoch: Thursday
  int64_t day = first + (d.day - firstWeekday + 7) % 7 + int64_t{d.week - 1} * 7;
  const int monthDays = DaysInMonth(year, d.month);
  while (day >= first + monthDays) day -= 7;  // week 5 means the last such weekday
  return day;
}

// The footer rule's state at `t`, with the interval it holds for.
Span evaluateRule(const ZoneData& z, int64_t t) {
  const PosixRule& r = z.rule;
  if (!r.hasDst) return {z.stdState};

  const bool clamped = t > kMaxRuleInstant || t < -kMaxRuleInstant;
  const int64_t at = std::clamp(t, -kMaxRuleInstant, kMaxRuleInstant);
  const int64_t year = CivilFromUnix(at).year;

  // The changes of the rule's years around this one, in order of time; a change of a
  // later year wins a tie (a zone on daylight time all year, such as "J365/25"). Rule
  // times of up to kMaxRuleHours move a change by up to a week into the next or the
  // previous year, past that year's own changes, so two years on each side are needed
  // for the latest change before `at` and the first one after it.
  struct Change {
    int64_t at;
    bool toDst;
  };
  constexpr int kYearsAround = 2;
  Change changes[2 * (2 * kYearsAround + 1)];
  int n = 0;
  for (int64_t y = year - kYearsAround; y <= year + kYearsAround; ++y) {
    // A change's local time counts in the offset in force before it.
    changes[n++] = {ruleDay(r.start, y) * kSecondsPerDay + r.start.time - r.stdOffset, true};
    changes[n++] = {ruleDay(r.end, y) * kSecondsPerDay + r.end.time - r.dstOffset, false};
  }
  // Stable insertion sort: ten entries, nearly in order already.
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && changes[j].at < changes[j - 1].at; --j) {
      std::swap(changes[j], changes[j - 1]);
    }
  }

  int last = -1;  // the latest change at or before `at`
  while (last + 1 < n && changes[last + 1].at <= at) ++last;
  Span span;
  if (last >= 0) {
    span.state = changes[last].toDst ? z.dstState : z.stdState;
    span.from = changes[last].at;
  } else {  // only with rule times far outside their day: hold the answer for `at` alone
    span.state = changes[0].toDst ? z.stdState : z.dstState;
    span.from = at;
  }
  if (last + 1 < n) {
    span.until = changes[last + 1].at;
  } else {
    span.until = at + 1;  // no later change in sight: do not let the cache guess
  }
  if (clamped) span = {span.state, t, t == kMaxTime ? t : t + 1};
  return span;
}

Span find(const ZoneData& z, int64_t t) {
  const auto& times = z.transitions;
  if (times.empty()) {
    return z.hasRule ? evaluateRule(z, t) : Span{z.typeStates[0]};
  }
  // RFC 8536 3.2: before the first transition, local time type 0 applies.
  if (t < times.front()) return {z.typeStates[0], kMinTime, times.front()};
  // The footer governs instants after the last transition.
  if (t > times.back() && z.hasRule) {
    Span span = evaluateRule(z, t);
    span.from = std::max(span.from, times.back() + 1);
    return span;
  }
  const size_t i = std::upper_bound(times.begin(), times.end(), t) - times.begin() - 1;
  const int64_t until = i + 1 < times.size() ? times[i + 1] : (z.hasRule ? times[i] + 1 : kMaxTime);
  return {z.typeStates[z.transitionTypes[i]], times[i], until};
}

// ---- TZif (RFC 8536 3) ----

class TZifReader {
 public:
  explicit TZifReader(std::string_view data) : d_(data) {}

  bool Read(ZoneData& z) {
    Header h;
    if (!ReadHeader(h)) return false;
    if (h.version == 1) return ReadBlock(h, 4, z);
    // Version 2+: skip the 32-bit block, then read the 64-bit one and the footer.
    if (!Skip(BlockBytes(h, 4))) return false;
    Header h2;
    if (!ReadHeader(h2) || h2.version != h.version) return false;
    return ReadBlock(h2, 8, z) && ReadFooter(z);
  }

 private:
  struct Header {
    int version = 0;
    uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
  };

  bool Skip(uint64_t n) {
    if (n > d_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  uint32_t U32() {
    const auto* p = reinterpret_cast<const unsigned char*>(d_.data() + pos_);
    pos_ += 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  int64_t I64() {
    const uint64_t hi = U32();
    return static_cast<int64_t>(hi << 32 | U32());
  }
  int64_t Time(int width) { return width == 8 ? I64() : int64_t{static_cast<int32_t>(U32())}; }
  uint8_t U8() { return static_cast<uint8_t>(d_[pos_++]); }

  bool ReadHeader(Header& h) {
    if (d_.size() - pos_ < kTZifHeaderBytes || d_.substr(pos_, 4) != "TZif") return false;
    const char v = d_[pos_ + 4];
    // Version 4 (RFC 9636) changes only leap-second rules, which are skipped here.
    if (v != '\0' && (v < '2' || v > '4')) return false;
    h.version = v == '\0' ? 1 : v - '0';
    pos_ += 20;
    h.isutcnt = U32();
    h.isstdcnt = U32();
    h.leapcnt = U32();
    h.timecnt = U32();
    h.typecnt = U32();
    h.charcnt = U32();
    // RFC 8536 3.1: typecnt and charcnt are never zero; the indicator counts are zero or
    // typecnt; transition types are single bytes, so at most 256 types.
    return h.typecnt != 0 && h.typecnt <= 256 && h.charcnt != 0 &&
           (h.isutcnt == 0 || h.isutcnt == h.typecnt) &&
           (h.isstdcnt == 0 || h.isstdcnt == h.typecnt);
  }

  static uint64_t BlockBytes(const Header& h, int width) {
    return uint64_t{h.timecnt} * width + h.timecnt + uint64_t{h.typecnt} * 6 + h.charcnt +
           uint64_t{h.leapcnt} * (width + 4) + h.isstdcnt + h.isutcnt;
  }

  bool ReadBlock(const Header& h, int width, ZoneData& z) {
    if (BlockBytes(h, width) > d_.size() - pos_) return false;
    z.transitions.resize(h.timecnt);
    for (int64_t& t : z.transitions) t = Time(width);
    for (size_t i = 1; i < z.transitions.size(); ++i) {
      if (z.transitions[i] <= z.transitions[i - 1]) return false;  // must ascend
    }
    z.transitionTypes.resize(h.timecnt);
    for (uint8_t& type : z.transitionTypes) {
      type = U8();
      if (type >= h.typecnt) return false;
    }
    z.types.resize(h.typecnt);
    for (LocalType& t : z.types) {
      t.offset = static_cast<int32_t>(U32());
      const uint8_t isDst = U8();
      t.abbreviationIndex = U8();
      if (t.offset < kMinOffset || t.offset > kMaxOffset || isDst > 1 ||
          t.abbreviationIndex >= h.charcnt) {
        return false;
      }
      t.isDst = isDst == 1;
    }
    z.abbreviations.assign(d_.substr(pos_, h.charcnt));
    pos_ += h.charcnt;
    // Every designation must end in a NUL inside the block.
    if (z.abbreviations.back() != '\0') return false;
    // Leap-second records (only "right/" zones have them) and the standard/UT indicators
    // are skipped: lookups take POSIX time, which has no leap seconds (Go does the same).
    pos_ += uint64_t{h.leapcnt} * (width + 4) + h.isstdcnt + h.isutcnt;
    return true;
  }

  // RFC 8536 3.3: "\n" TZ-string "\n"; an empty string means no rule.
  bool ReadFooter(ZoneData& z) {
    if (pos_ >= d_.size() || d_[pos_] != '\n') return false;
    const size_t close = d_.find('\n', pos_ + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view text = d_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (text.empty()) return true;
    auto rule = RuleParser(text).Parse();
    if (!rule) return false;
    z.rule = std::move(*rule);
    z.hasRule = true;
    return true;
  }

  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

struct TimeZone::Data : ZoneData {};

TimeZone::TimeZone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

TimeZone TimeZone::UTC() {
  static const std::shared_ptr<const Data> utc = [] {
    auto z = std::make_shared<Data>();
    z->name = "UTC";
    z->types.push_back({0, false, 0});
    z->abbreviations.assign("UTC", 4);  // with its NUL
    z->Finish();
    return z;
  }();
  return TimeZone(utc);
}

std::optional<TimeZone> TimeZone::FromTZif(std::string_view data, std::string name) {
  auto z = std::make_shared<Data>();
  if (!TZifReader(data).Read(*z)) return std::nullopt;
  z->name = std::move(name);
  z->Finish();
  return TimeZone(std::move(z));
}

std::optional<TimeZone> TimeZone::FromFile(const std::string& path, std::string name) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  std::string data;
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + n > kMaxZoneFileBytes) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  if (!ok) return std::nullopt;
  return FromTZif(data, std::move(name));
}

ZoneState TimeZone::Lookup(int64_t unixSeconds) const {
  struct Cache {
    uint64_t zoneId = 0;
    Span span;
  };
  thread_local Cache cache;
  const Data& z = *data_;
  if (cache.zoneId == z.id && unixSeconds >= cache.span.from && unixSeconds < cache.span.until) {
    return cache.span.state;
  }
  cache.span = find(z, unixSeconds);
  cache.zoneId = z.id;
  return cache.span.state;
}

const std::string& TimeZone::Name() const { return data_->name; }

TimeZone ChooseZone(std::optional<std::string_view> tz, std::string_view zoneinfoRoot) {
  constexpr std::string_view kLocalFile = "/etc/localtime";
  if (!tz) return TimeZone::FromFile(std::string(kLocalFile), "Local").value_or(TimeZone::UTC());
  std::string_view name = *tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return TimeZone::UTC();
  // A NUL would cut the path short of what was named.
  if (name.find('\0') != std::string_view::npos) return TimeZone::UTC();
  if (name.front() == '/') {
    const std::string path(name);
    return TimeZone::FromFile(path, name == kLocalFile ? "Local" : path).value_or(TimeZone::UTC());
  }
  // A zone name must stay inside the zone database.
  if (name.find("..") != std::string_view::npos) return TimeZone::UTC();
  std::string path(zoneinfoRoot);
  path += '/';
  path += name;
  return TimeZone::FromFile(path, std::string(name)).value_or(TimeZone::UTC());
}

const TimeZone& LocalZone() {
  static const TimeZone zone = [] {
    const char* tz = std::getenv("TZ");
    return ChooseZone(tz ? std::optional<std::string_view>(tz) : std::nullopt);
  }();
  return zone;
}

}  // namespace base
