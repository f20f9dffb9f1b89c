// The TZif reader and the POSIX TZ rule of its footer. The first input byte picks the
// mode: even, the rest is a TZ rule put into the footer of an otherwise empty TZif file;
// odd, the rest is TZif data as read from disk. A zone that loads must answer every
// instant alike whether the lookup comes fresh or from the remembered interval of the
// previous one, with offsets and abbreviations the file allows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timezone.h"
#include "check.h"

namespace {

using base::TimeZone;
using base::ZoneState;
using fuzz::Check;

constexpr int32_t kMaxAbsOffset = 93599;  // 25:59:59, the most a TZif type may hold
constexpr int kInstants = 96;

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

// A version 2 TZif file with no transitions and one type, whose footer holds `rule`.
std::string tzifWithRule(std::string_view rule) {
  std::string file;
  for (int block = 0; block < 2; ++block) {
    file += "TZif2";
    file.append(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) putU32(file, count);  // isut..charcnt
    putU32(file, 0);                                                      // utoff
    file += '\0';                                                         // isdst
    file += '\0';                                                         // desigidx
    file.append("UTC", 4);
  }
  return file + "\n" + std::string(rule) + "\n";
}

void checkState(const ZoneState& s) {
  Check(s.offset >= -kMaxAbsOffset && s.offset <= kMaxAbsOffset, "offset out of range");
  Check(s.abbreviation.find('\0') == std::string_view::npos, "NUL inside an abbreviation");
}

bool same(const ZoneState& a, const ZoneState& b) {
  return a.offset == b.offset && a.abbreviation == b.abbreviation;
}

// Instants around the input's choice: a walk with a step from the input, the edges of
// time, and the neighbours of each instant (where a change would show).
std::vector<int64_t> instants(fuzz::Bytes& in) {
  std::vector<int64_t> out = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX};
  int64_t t = static_cast<int64_t>(in.U64());
  if (in.Byte() & 1) t %= int64_t{1} << 36;  // mostly within a few thousand years
  const int64_t step = 1 + static_cast<int64_t>(in.U64() % (400 * 86400));
  for (int i = 0; i < kInstants; ++i) {
    out.push_back(t);
    if (t == INT64_MAX) break;
    out.push_back(t + 1);
    if (t > INT64_MAX - step) break;
    t += step;
  }
  return out;
}

void checkZone(const TimeZone& zone, const std::vector<int64_t>& times) {
  // In order, so most lookups are answered from the remembered interval.
  std::vector<ZoneState> remembered;
  for (int64_t t : times) remembered.push_back(zone.Lookup(t));
  // Each after a lookup in another zone, so each is computed afresh.
  const TimeZone utc = TimeZone::UTC();
  for (size_t i = 0; i < times.size(); ++i) {
    utc.Lookup(times[i]);
    const ZoneState fresh = zone.Lookup(times[i]);
    checkState(fresh);
    Check(same(fresh, remembered[i]), "a remembered answer differs from a fresh one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const bool raw = in.Byte() & 1;
  std::vector<int64_t> times = instants(in);
  std::string_view rest = in.Rest();
  std::string file;
  if (raw) {
    file.assign(rest);
  } else {
    const std::string_view rule = rest.substr(0, rest.find('\n'));
    file = tzifWithRule(rule);
  }
  const std::optional<TimeZone> zone = TimeZone::FromTZif(file, "fuzz");
  if (!zone) return 0;
  Check(zone->Name() == "fuzz", "zone name lost");
  checkZone(*zone, times);
  // Loading the same bytes again gives a zone that answers alike.
  const std::optional<TimeZone> again = TimeZone::FromTZif(file, "fuzz");
  Check(again.has_value(), "the same bytes load once but not twice");
  for (int64_t t : times) Check(same(again->Lookup(t), zone->Lookup(t)), "reload answers differ");
  return 0;
}
