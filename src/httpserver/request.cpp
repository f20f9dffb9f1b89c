#include "httpserver/request.h"

#include "httpserver/header.h"
#include "httpserver/url.h"

namespace httpserver {

void Request::Reset() {
  method = target = scheme = urlHost = rawPath = rawQuery = host = {};
  path.clear();
  forceQuery = false;
  protoMajor = protoMinor = 1;
  fields.clear();
  contentLength = 0;
  expectContinue = closeRequested = keepAliveRequested = false;
}

std::string_view Request::Header(std::string_view name) const {
  return fields.Find(name);
}

std::string Request::EscapedPath() const {
  // The client's own escaping is kept when it is a valid one: it decodes to `path`
  // by construction, and re-escaping would change what the log shows.
  if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
    if (rawPath.find('%') == std::string_view::npos) {
      // Without an escape, the path as sent decodes to itself.
      if (rawPath == path) return std::string(rawPath);
    } else if (auto decoded = UnescapePath(rawPath); decoded && *decoded == path) {
      return std::string(rawPath);
    }
  }
  if (path == "*") return path;
  return EscapePath(path);
}

std::string Request::RequestURI() const {
  std::string out;
  if (!scheme.empty()) {
    out.append(scheme).append("://").append(urlHost);
  }
  out += EscapedPath();
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out.append(rawQuery);
  }
  return out;
}

}  // namespace httpserver
