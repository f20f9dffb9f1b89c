// Conditional requests (RFC 7232) and If-Range (RFC 7233 3.2), evaluated against a
// file's modification time and the answer's entity tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "httpserver/header.h"
#include "httpserver/request.h"

namespace fileserver {

/// A file's modification time as the file system reports it.
struct ModTime {
  int64_t seconds = 0;
  int64_t nanos = 0;

  /// 0001-01-01 00:00:00 UTC: the time that stands for "no time at all".
  bool IsZero() const;
  /// No usable time: the zero time or exactly the Unix epoch. Such a time is neither
  /// announced in Last-Modified nor compared with request dates.
  bool Unspecified() const;
};

/// GET or HEAD: the methods that a date or If-Range applies to and that a 304 answers.
bool IsGetOrHead(const httpserver::Request& r);

/// The outcome of one conditional field.
enum class Condition { kNone, kTrue, kFalse };

/// What ScanETag found: the tag ("W/" kept when weak) and the text after it.
struct ScannedETag {
  std::string_view tag;
  std::string_view rest;
};

/// Scans one entity tag from the start of `text` (after trimming); nullopt when it is
/// malformed or unterminated.
std::optional<ScannedETag> ScanETag(std::string_view text);
/// RFC 7232 2.3.2 strong comparison: equal, not empty, and not weak.
bool ETagStrongMatch(std::string_view a, std::string_view b);
/// RFC 7232 2.3.2 weak comparison: equal once any "W/" is removed.
bool ETagWeakMatch(std::string_view a, std::string_view b);

Condition CheckIfMatch(const httpserver::HeaderMap& response, const httpserver::Request& r);
Condition CheckIfUnmodifiedSince(const httpserver::Request& r, ModTime modtime);
Condition CheckIfNoneMatch(const httpserver::HeaderMap& response, const httpserver::Request& r);
Condition CheckIfModifiedSince(const httpserver::Request& r, ModTime modtime);
Condition CheckIfRange(const httpserver::HeaderMap& response, const httpserver::Request& r,
                       ModTime modtime);

}  // namespace fileserver
