/*
 * Settles whether a file answer goes ahead, and with which Range, or ends here with a 412 or 304.
 * The checks and the 304 work on the headers already in `w`, so the caller sets them first.
 */
#include "fileserver/preconditions.h"

#include "httpserver/response_writer.h"

namespace fileserver {

Preconditions CheckPreconditions(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                 ModTime modtime) {
  // RFC 7232 6: If-Unmodified-Since only counts when If-Match is absent.
  Condition match = CheckIfMatch(w.Header(), r);
  if (match == Condition::kNone) match = CheckIfUnmodifiedSince(r, modtime);
  if (match == Condition::kFalse) {
    w.WriteHeader(412);
    return {.done = true, .range = {}};
  }

  // RFC 7232 6: If-None-Match takes precedence over If-Modified-Since.
  switch (CheckIfNoneMatch(w.Header(), r)) {
    case Condition::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return {.done = true, .range = {}};
    case Condition::kNone:
      if (CheckIfModifiedSince(r, modtime) == Condition::kFalse) {
        WriteNotModified(w);
        return {.done = true, .range = {}};
      }
      break;
    // The date is not consulted here: an If-Modified-Since that fails cannot turn this into a 304.
    case Condition::kTrue:
      break;
  }

  std::string_view range = r.Header("Range");
  // A failed If-Range is no error: the emptied range makes the request count as one without Range.
  if (!range.empty() && CheckIfRange(w.Header(), r, modtime) == Condition::kFalse) range = {};
  return {.done = false, .range = range};
}

void WriteNotModified(httpserver::ResponseWriter& w) {
  // RFC 7232 4.1: a 304 describes no body, so the fields about one go.
  httpserver::HeaderMap& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  // Without an Etag, Last-Modified stays as the validator the client can use.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

}  // namespace fileserver
