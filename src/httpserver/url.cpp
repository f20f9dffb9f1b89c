/*
 * Converts URL paths between percent-encoded and raw form, resolves their dot segments, and
 * escapes text for HTML. The functions share no state beyond constant tables, and each reads its
 * input as plain bytes. Cleaning and the clean check do not decode, so a dot segment written as
 * "%2e%2e" is an ordinary name to them until the path has been unescaped.
 */
#include "httpserver/url.h"

#include <vector>

namespace httpserver {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes that stand unescaped when a path is written into a URL.
bool keepInPath(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// RFC 3986 3.3: pchar = unreserved / pct-encoded / sub-delims / ":" / "@", plus "/".
bool allowedInEncodedPath(unsigned char c) {
  // Wider than what EscapePath leaves bare: "(" is valid in an incoming path, yet EscapePath
  // writes it as "%28". A '%' passes here as a byte; ValidEncodedPath checks its digits.
  if (keepInPath(c)) return true;
  switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '%':
      return true;
    default:
      return false;
  }
}

// Segment-wise cleaning shared by the rooted and the relative form.
std::string cleanSegments(std::string_view path, bool rooted) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." on the stack stands for a climb above the start, so another one must be added to
      // it, not cancel it.
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  // One byte extra for the '/' that a rooted result gains when the input lacks it.
  out.reserve(path.size() + 1);
  for (size_t k = 0; k < segments.size(); ++k) {
    if (rooted || k > 0) out += '/';
    out.append(segments[k]);
  }
  if (out.empty()) out = rooted ? "/" : ".";
  return out;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass: "%2541" becomes "%41" and is not decoded again. On failure, out keeps what
// was decoded before the bad escape. As out is cleared first, raw must not point into it.
bool UnescapePathTo(std::string_view raw, std::string& out) {
  out.clear();
  for (;;) {
    const size_t percent = raw.find('%');
    out.append(raw.substr(0, percent));
    if (percent == std::string_view::npos) return true;
    if (percent + 2 >= raw.size()) return false;
    int hi = HexDigitValue(raw[percent + 1]), lo = HexDigitValue(raw[percent + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    raw.remove_prefix(percent + 3);
  }
}

std::optional<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  if (!UnescapePathTo(raw, out)) return std::nullopt;
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::string EscapeNonASCII(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up compare as such and the shift yields an index of 0 to 15.
  // An existing '%' is left as it is.
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out += '%';
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ValidEncodedPath(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (!allowedInEncodedPath(c)) return false;
    if (c == '%') {
      if (i + 2 >= raw.size() || HexDigitValue(raw[i + 1]) < 0 || HexDigitValue(raw[i + 2]) < 0) {
        return false;
      }
    }
  }
  return true;
}

std::string CleanPath(std::string_view path) { return cleanSegments(path, true); }

// Answers without allocating. Unlike CleanPath's output, a path with one trailing '/' passes:
// "/a/" is clean here, while CleanPath makes it "/a".
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;  // the last may be empty: a trailing '/'
    if (segment.empty()) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string CleanRelativePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanSegments(path, true);
  return cleanSegments(path, false);
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is replaced once, so the '&' of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace httpserver
