// The conditional fields: HTTP-date in its three forms, entity tags, and the If-* lists.
// Dates are checked against texts rendered here from the C library's calendar; tag
// lists built from the input must match exactly where one of their tags is the answer's.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "check.h"
#include "fileserver/conditional.h"
#include "httpserver/header.h"
#include "httpserver/request.h"

namespace {

using fileserver::Condition;
using fileserver::ModTime;
using fuzz::Check;

constexpr int64_t kYear0 = -62167219200;        // 0000-01-01T00:00:00Z
constexpr int64_t kYear1 = -62135596800;        // 0001-01-01T00:00:00Z
constexpr int64_t kYear10000 = 253402300800;    // 10000-01-01T00:00:00Z
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class DateForm { kIMF, kRFC850, kAsctime };

// The three HTTP-date forms of `t`, from gmtime_r rather than the server's calendar.
std::string render(int64_t t, DateForm form) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  const int year = tm.tm_year + 1900;
  char buf[64];
  switch (form) {
    case DateForm::kIMF:
      std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kShortDays[tm.tm_wday],
                    tm.tm_mday, kMonths[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case DateForm::kRFC850:
      std::snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", kLongDays[tm.tm_wday],
                    tm.tm_mday, kMonths[tm.tm_mon], year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case DateForm::kAsctime:
      std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", kShortDays[tm.tm_wday],
                    kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year);
      break;
  }
  return buf;
}

// A parsed date names the instant its text spells: rendered again in the same form, the
// text is the same apart from the weekday name, which is read but not checked.
void checkDateText(std::string_view text) {
  const std::optional<int64_t> t = base::ParseHTTPDate(text);
  if (!t) return;
  // Four digits of year, 0000 included (the proleptic Gregorian year 0).
  Check(*t >= kYear0 && *t < kYear10000, "parsed date outside years 0 to 9999");
  Check(base::ParseHTTPDate(base::FormatHTTPDate(*t)) == t, "IMF-fixdate does not read back");
  auto afterWeekday = [](std::string_view s, char end) { return s.substr(s.find(end)); };
  if (text.size() == 29) {  // only IMF-fixdate has this length
    Check(afterWeekday(text, ',') == afterWeekday(render(*t, DateForm::kIMF), ','),
          "IMF-fixdate names another instant");
  } else if (text.find(',') != std::string_view::npos) {
    Check(afterWeekday(text, ',') == afterWeekday(render(*t, DateForm::kRFC850), ','),
          "RFC 850 date names another instant");
  } else {
    // The day may also come as two digits with a leading zero instead of the space.
    std::string spelled = render(*t, DateForm::kAsctime);
    if (text.size() > 8 && text[8] == '0' && spelled[8] == ' ') spelled[8] = '0';
    Check(afterWeekday(text, ' ') == afterWeekday(spelled, ' '), "asctime date names another instant");
  }
}

void checkDateInstant(int64_t t) {
  Check(base::FormatHTTPDate(t) == render(t, DateForm::kIMF), "IMF-fixdate formats wrongly");
  Check(base::ParseHTTPDate(render(t, DateForm::kIMF)) == t, "IMF-fixdate misread");
  Check(base::ParseHTTPDate(render(t, DateForm::kAsctime)) == t, "asctime date misread");
  const int64_t year = base::CivilFromUnix(t).year;
  if (year >= 1969 && year <= 2068) {  // the two-digit years' window
    Check(base::ParseHTTPDate(render(t, DateForm::kRFC850)) == t, "RFC 850 date misread");
  }
}

void checkETag(std::string_view text) {
  auto scanned = fileserver::ScanETag(text);
  if (!scanned) return;
  std::string_view tag = scanned->tag;
  std::string_view opaque = tag.starts_with("W/") ? tag.substr(2) : tag;
  Check(opaque.size() >= 2 && opaque.front() == '"' && opaque.back() == '"', "tag not quoted");
  for (unsigned char c : opaque.substr(1, opaque.size() - 2)) {
    Check(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80, "byte not allowed in a tag");
  }
  Check(tag.data() + tag.size() == scanned->rest.data(), "rest does not follow the tag");
  auto again = fileserver::ScanETag(tag);
  Check(again && again->tag == tag && again->rest.empty(), "a scanned tag does not scan again");
  Check(fileserver::ETagWeakMatch(tag, tag), "a tag does not match itself weakly");
  Check(fileserver::ETagStrongMatch(tag, tag) == !tag.starts_with("W/"), "strong self-match");
}

// An entity tag made of input bytes, weak or strong.
std::string makeTag(fuzz::Bytes& in) {
  std::string tag = in.Byte() & 1 ? "W/\"" : "\"";
  for (char c : in.Take(in.Byte() % 8)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 0x21 || (u >= 0x23 && u <= 0x7e) || u >= 0x80) tag += c;
  }
  return tag + '"';
}

struct Conditions {
  Condition ifMatch, ifNoneMatch, ifModified, ifUnmodified, ifRange;
};

Conditions evaluate(std::string_view method, std::string_view ifMatch, std::string_view ifNoneMatch,
                    std::string_view date, std::string_view ifRange, std::string_view etag,
                    ModTime modtime) {
  httpserver::Request r;
  r.method = method;
  r.fields = {{"If-Match", ifMatch},         {"If-None-Match", ifNoneMatch},
              {"If-Modified-Since", date},   {"If-Unmodified-Since", date},
              {"If-Range", ifRange}};
  httpserver::HeaderMap response;
  if (!etag.empty()) response.Set("Etag", etag);
  return {fileserver::CheckIfMatch(response, r), fileserver::CheckIfNoneMatch(response, r),
          fileserver::CheckIfModifiedSince(r, modtime),
          fileserver::CheckIfUnmodifiedSince(r, modtime), fileserver::CheckIfRange(response, r, modtime)};
}

void checkFields(std::string_view method, std::string_view list, std::string_view date,
                 std::string_view etag, ModTime modtime, std::string_view tail) {
  const Conditions c = evaluate(method, list, list, date, list, etag, modtime);
  Check((c.ifMatch == Condition::kNone) == list.empty(), "If-Match absent or not");
  Check((c.ifNoneMatch == Condition::kNone) == list.empty(), "If-None-Match absent or not");
  // A list decided by a matching element stays decided whatever follows it.
  const std::string longer = std::string(list) + std::string(tail);
  const Conditions d = evaluate(method, longer, longer, date, longer, etag, modtime);
  if (c.ifMatch == Condition::kTrue) Check(d.ifMatch == Condition::kTrue, "If-Match undone");
  if (c.ifNoneMatch == Condition::kFalse) Check(d.ifNoneMatch == Condition::kFalse, "If-None-Match undone");

  const std::optional<int64_t> when = base::ParseHTTPDate(date);
  const bool dated = when && !date.empty() && !modtime.Unspecified();
  if (!dated) {
    Check(c.ifUnmodified == Condition::kNone, "If-Unmodified-Since without a usable date");
    Check(c.ifModified == Condition::kNone, "If-Modified-Since without a usable date");
    return;
  }
  const bool notLater = modtime.seconds <= *when;
  Check(c.ifUnmodified == (notLater ? Condition::kTrue : Condition::kFalse), "If-Unmodified-Since");
  if (method == "GET" || method == "HEAD") {
    Check(c.ifModified == (notLater ? Condition::kFalse : Condition::kTrue), "If-Modified-Since");
  } else {
    Check(c.ifModified == Condition::kNone, "If-Modified-Since applied to another method");
  }
}

// A well-formed list of tags from the input, the answer's tag among them or not: If-Match
// holds exactly when one element is strongly equal, If-None-Match fails exactly when one
// is weakly equal, and If-Range holds exactly when the field is the answer's strong tag.
void checkTagList(fuzz::Bytes& in, std::string_view method, ModTime modtime) {
  std::vector<std::string> tags;
  for (int n = 1 + in.Byte() % 4; n > 0; --n) tags.push_back(makeTag(in));
  std::string etag = in.Byte() & 1 ? tags[in.Byte() % tags.size()] : makeTag(in);
  std::string list;
  bool strong = false, weak = false;
  for (const std::string& tag : tags) {
    list += in.Byte() & 1 ? " , " : ",";
    list += tag;
    strong |= fileserver::ETagStrongMatch(tag, etag);
    weak |= fileserver::ETagWeakMatch(tag, etag);
  }
  const Conditions c = evaluate(method, list, list, "", tags[0], etag, modtime);
  Check(c.ifMatch == (strong ? Condition::kTrue : Condition::kFalse), "If-Match on a tag list");
  Check(c.ifNoneMatch == (weak ? Condition::kFalse : Condition::kTrue), "If-None-Match on a tag list");
  if (method == "GET" || method == "HEAD") {
    const bool same = fileserver::ETagStrongMatch(tags[0], etag);
    Check(c.ifRange == (same ? Condition::kTrue : Condition::kFalse), "If-Range with a tag");
  } else {
    Check(c.ifRange == Condition::kNone, "If-Range applied to another method");
  }
  const Conditions star = evaluate(method, " *" + list, "*", "", "", etag, modtime);
  Check(star.ifMatch == Condition::kTrue && star.ifNoneMatch == Condition::kFalse, "* list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  const std::string_view method = kMethods[in.Byte() % 4];
  const int64_t instant = kYear1 + static_cast<int64_t>(in.U64() % uint64_t(kYear10000 - kYear1));
  ModTime modtime{instant, in.Byte() % 2 ? 0 : 123};
  if (in.Byte() % 8 == 0) modtime = ModTime{0, 0};  // the epoch: no usable time

  checkDateInstant(instant);
  checkTagList(in, method, modtime);

  // The rest: a field value, a date and a tail, cut at newlines.
  std::string_view rest = in.Rest();
  auto piece = [&rest] {
    size_t nl = rest.find('\n');
    std::string_view p = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    return p;
  };
  const std::string_view list = piece(), date = piece(), tail = rest;
  checkDateText(date);
  checkDateText(list);
  checkETag(list);
  checkFields(method, list, date, fileserver::ScanETag(tail) ? fileserver::ScanETag(tail)->tag : "",
              modtime, tail);

  // If-Range with the file's own Last-Modified text selects the range.
  const Conditions own = evaluate(method, "", "", "", base::FormatHTTPDate(modtime.seconds), "", modtime);
  if ((method == "GET" || method == "HEAD") && !modtime.IsZero()) {
    Check(own.ifRange == Condition::kTrue, "If-Range with the file's own date");
  }
  return 0;
}
