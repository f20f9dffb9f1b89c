#include "fileserver/conditional.h"

#include "base/text.h"
#include "base/timefmt.h"

namespace fileserver {
namespace {

// Seconds from 0001-01-01 00:00:00 UTC to the Unix epoch.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// RFC 7232 2.3: etagc = %x21 / %x23-7E / obs-text
bool etagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

std::string_view dropWeakPrefix(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Walks a comma-separated list of entity tags. `match` decides whether a tag is the
// one sought; '*' matches anything. Returns whether some element matched, or nullopt
// when the list is malformed.
template <typename Match>
std::optional<bool> scanTagList(std::string_view list, Match match) {
  for (;;) {
    list = base::Trim(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto scanned = ScanETag(list);
    if (!scanned) return std::nullopt;
    if (match(scanned->tag)) return true;
    list = scanned->rest;
  }
}

}  // namespace

bool IsGetOrHead(const httpserver::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

bool ModTime::IsZero() const { return seconds == kZeroTimeSeconds && nanos == 0; }

bool ModTime::Unspecified() const { return IsZero() || (seconds == 0 && nanos == 0); }

std::optional<ScannedETag> ScanETag(std::string_view text) {
  text = base::Trim(text);
  size_t start = text.starts_with("W/") ? 2 : 0;
  if (text.size() - start < 2 || text[start] != '"') return std::nullopt;
  for (size_t i = start + 1; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '"') return ScannedETag{text.substr(0, i + 1), text.substr(i + 1)};
    if (!etagByte(c)) return std::nullopt;
  }
  return std::nullopt;
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  return dropWeakPrefix(a) == dropWeakPrefix(b);
}

Condition CheckIfMatch(const httpserver::HeaderMap& response, const httpserver::Request& r) {
  std::string_view list = r.Header("If-Match");
  if (list.empty()) return Condition::kNone;
  std::string_view etag = response.Get("Etag");
  // RFC 7232 3.1: a list we cannot read matches nothing, so the condition fails.
  auto matched =
      scanTagList(list, [etag](std::string_view tag) { return ETagStrongMatch(tag, etag); });
  return matched.value_or(false) ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfUnmodifiedSince(const httpserver::Request& r, ModTime modtime) {
  std::string_view value = r.Header("If-Unmodified-Since");
  if (value.empty() || modtime.Unspecified()) return Condition::kNone;
  auto date = base::ParseHTTPDate(value);
  if (!date) return Condition::kNone;
  // Last-Modified carries whole seconds, so the comparison does too.
  return modtime.seconds <= *date ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfNoneMatch(const httpserver::HeaderMap& response, const httpserver::Request& r) {
  std::string_view list = r.Header("If-None-Match");
  if (list.empty()) return Condition::kNone;
  std::string_view etag = response.Get("Etag");
  // RFC 7232 3.2: weak comparison; an unreadable list matches nothing, which lets the
  // request through.
  auto matched =
      scanTagList(list, [etag](std::string_view tag) { return ETagWeakMatch(tag, etag); });
  return matched.value_or(false) ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfModifiedSince(const httpserver::Request& r, ModTime modtime) {
  // RFC 7232 3.3: only GET and HEAD are answered 304 on a date.
  if (!IsGetOrHead(r)) return Condition::kNone;
  std::string_view value = r.Header("If-Modified-Since");
  if (value.empty() || modtime.Unspecified()) return Condition::kNone;
  auto date = base::ParseHTTPDate(value);
  if (!date) return Condition::kNone;
  return modtime.seconds <= *date ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfRange(const httpserver::HeaderMap& response, const httpserver::Request& r,
                       ModTime modtime) {
  if (!IsGetOrHead(r)) return Condition::kNone;
  std::string_view value = r.Header("If-Range");
  if (value.empty()) return Condition::kNone;
  // RFC 7233 3.2: an entity tag must match strongly; otherwise the value is a date that
  // must match the validator exactly.
  if (auto scanned = ScanETag(value)) {
    return ETagStrongMatch(scanned->tag, response.Get("Etag")) ? Condition::kTrue
                                                               : Condition::kFalse;
  }
  if (modtime.IsZero()) return Condition::kFalse;
  auto date = base::ParseHTTPDate(value);
  if (!date) return Condition::kFalse;
  return *date == modtime.seconds ? Condition::kTrue : Condition::kFalse;
}

}  // namespace fileserver
