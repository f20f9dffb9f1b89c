#include "httpserver/parser.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "httpserver/header.h"
#include "httpserver/url.h"

namespace httpserver {
namespace {

// RFC 9110 5.5: a field value holds no control byte but horizontal tab.
bool isValidFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if (!base::IsFieldValueByte(c)) return false;
  }
  return true;
}

bool isHostByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr;
}

bool isValidHost(std::string_view h) {
  for (unsigned char c : h) {
    if (!isHostByte(c)) return false;
  }
  return true;
}


// Calls f(token) for each comma-separated token of a field value.
template <typename F>
void forEachToken(std::string_view value, F f) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    f(base::Trim(value.substr(0, comma), base::kOptionalWhitespace));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Finds the blank line that ends the head; returns the head's length or 0.
size_t findHeadEnd(std::string_view data, size_t from) {
  size_t i = from;
  while (true) {
    const void* p = std::memchr(data.data() + i, '\n', data.size() - i);
    if (p == nullptr) return 0;
    size_t nl = static_cast<const char*>(p) - data.data();
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
    i = nl + 1;
  }
}

// Splits off the next line (without its LF and an optional CR before it).
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool isSchemeByte(unsigned char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Fills path, rawPath, rawQuery and forceQuery from an origin-form path and query.
bool setPathAndQuery(std::string_view pathAndQuery, Request& r) {
  size_t q = pathAndQuery.find('?');
  r.rawPath = pathAndQuery.substr(0, q);
  if (q != std::string_view::npos) {
    r.rawQuery = pathAndQuery.substr(q + 1);
    r.forceQuery = r.rawQuery.empty();
  }
  return UnescapePathTo(r.rawPath, r.path);
}

// RFC 9112 3.2: origin-form, absolute-form, authority-form (CONNECT) or asterisk-form.
bool parseTarget(std::string_view target, Request& r) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (target.empty()) return false;
  if (target == "*") {
    r.path = "*";
    r.rawPath = target;
    return true;
  }
  if (target[0] == '/') return setPathAndQuery(target, r);
  if (r.method == "CONNECT") {
    if (!isValidHost(target)) return false;
    r.urlHost = target;
    return true;
  }
  size_t colon = target.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeByte(target[i], i == 0)) return false;
  }
  r.scheme = target.substr(0, colon);
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // opaque URLs name no resource here
  rest.remove_prefix(2);
  size_t slash = rest.find_first_of("/?");
  r.urlHost = rest.substr(0, slash);
  if (!isValidHost(r.urlHost)) return false;
  if (slash == std::string_view::npos) return true;
  if (rest[slash] == '?') {
    r.rawQuery = rest.substr(slash + 1);
    r.forceQuery = r.rawQuery.empty();
    return true;
  }
  return setPathAndQuery(rest.substr(slash), r);
}

HeadResult bad(HeadError e) {
  HeadResult res;
  res.status = HeadResult::Status::kBad;
  res.error = e;
  return res;
}

// Framing, Host and Expect rules once every field is known.
HeadError checkFields(Request& r, bool& expectationFailed) {
  const bool http11 = r.AtLeast(1, 1);
  int hosts = 0, encodings = 0, lengths = 0;
  std::string_view host, encoding, length, expect;
  for (const auto& f : r.fields) {
    if (EqualFold(f.name, "Host")) {
      if (hosts++ == 0) host = f.value;
    } else if (EqualFold(f.name, "Transfer-Encoding")) {
      if (encodings++ == 0) encoding = f.value;
    } else if (EqualFold(f.name, "Content-Length")) {
      // Repeated fields must agree byte for byte, or the body's end is ambiguous.
      if (lengths++ > 0 && f.value != length) return HeadError::kBadRequest;
      length = f.value;
    } else if (EqualFold(f.name, "Expect")) {
      if (expect.empty()) expect = f.value;
    } else if (EqualFold(f.name, "Connection")) {
      forEachToken(f.value, [&](std::string_view t) {
        if (EqualFold(t, "close")) r.closeRequested = true;
        if (EqualFold(t, "keep-alive")) r.keepAliveRequested = true;
      });
    }
  }
  if (hosts > 1) return HeadError::kBadRequest;
  const bool preface = r.protoMajor == 2 && r.method == "PRI" && r.target == "*";
  if (http11 && hosts == 0 && r.method != "CONNECT" && !preface) return HeadError::kMissingHost;
  if (!isValidHost(host)) return HeadError::kMalformedHost;
  r.host = r.urlHost.empty() ? host : r.urlHost;

  if (encodings > 0) {
    // Only chunked is spoken; an HTTP/1.0 request with a transfer coding cannot be framed
    // safely at all (RFC 9112 6.1).
    if (!http11) return HeadError::kBadRequest;
    if (encodings > 1 || !EqualFold(base::Trim(encoding, base::kOptionalWhitespace), "chunked")) {
      return HeadError::kUnsupportedEncoding;
    }
    // RFC 9112 6.1: both framings at once is how requests get smuggled.
    if (lengths > 0) return HeadError::kBadRequest;
    r.contentLength = -1;
  } else if (lengths > 0) {
    std::string_view digits = base::Trim(length, base::kOptionalWhitespace);
    if (base::ParseDecimal(digits, r.contentLength) != std::errc{}) {
      return HeadError::kBadRequest;
    }
  }

  if (EqualFold(expect, "100-continue")) {
    r.expectContinue = http11 && r.contentLength != 0;
  } else if (!expect.empty()) {
    expectationFailed = true;
  }
  return HeadError::kNone;
}

// One header line (without its line end) into r.fields, or why it is refused.
HeadError parseFieldLine(std::string_view line, Request& r) {
  if (line[0] == ' ' || line[0] == '\t') return HeadError::kBadRequest;  // obsolete folding
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return HeadError::kBadRequest;
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return HeadError::kInvalidHeaderName;
  // Only OWS: a stray CR at the end of a value stays there and is refused below.
  std::string_view value = base::Trim(line.substr(colon + 1), base::kOptionalWhitespace);
  if (!isValidFieldValue(value)) return HeadError::kInvalidHeaderValue;
  r.fields.AddParsed(name, value);
  return HeadError::kNone;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Parses the header lines of `rest`, which ends with the blank line, into r.fields.
// A well-formed line is taken in one pass over its bytes; any other line goes through
// parseFieldLine, which says why it is refused.
HeadError parseFields(std::string_view rest, Request& r) {
  const char* p = rest.data();
  const char* const end = p + rest.size();
  while (p < end) {
    const char* const line = p;
    while (p < end && IsTokenByte(static_cast<unsigned char>(*p))) ++p;
    const char* const nameEnd = p;
    if (p != line && p < end && *p == ':') {
      ++p;
      while (p < end && isBlank(*p)) ++p;
      const char* const value = p;
      while (p < end && base::IsFieldValueByte(static_cast<unsigned char>(*p))) ++p;
      const char* valueEnd = p;
      if (p < end && *p == '\r') ++p;
      if (p < end && *p == '\n') {
        ++p;
        while (valueEnd > value && isBlank(valueEnd[-1])) --valueEnd;
        r.fields.AddParsed({line, static_cast<size_t>(nameEnd - line)},
                           {value, static_cast<size_t>(valueEnd - value)});
        continue;
      }
    }
    std::string_view tail(line, static_cast<size_t>(end - line));
    std::string_view whole = nextLine(tail);
    if (whole.empty()) break;  // the blank line
    if (HeadError e = parseFieldLine(whole, r); e != HeadError::kNone) return e;
    p = tail.data();
  }
  return HeadError::kNone;
}

// Method, target and version text of a complete request line (without its line end).
HeadError parseRequestLine(std::string_view line, Request& r) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadError::kBadRequest;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(r.method)) return HeadError::kBadRequest;
  if (!parseVersion(version, r.protoMajor, r.protoMinor)) return HeadError::kBadRequest;
  if (!parseTarget(r.target, r)) return HeadError::kBadRequest;
  return HeadError::kNone;
}

enum : uint8_t { kMethod, kTarget, kVersion, kLineDone };

// Checks the request line byte by byte as it arrives, resuming at scan.vetted, so a line
// that no later byte can mend is refused at once:
//
//   method SP target SP HTTP/d.d [CR] LF
//
// False when it can no longer become valid; the finer checks wait for the whole line.
bool vetRequestLine(std::string_view data, HeadScan& scan) {
  static constexpr std::string_view kVersionShape = "HTTP/0.0";
  size_t i = scan.vetted;
  for (; i < data.size() && scan.part != kLineDone; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    const size_t k = i - scan.partStart;
    switch (scan.part) {
      case kMethod:
      case kTarget:
        if (c == ' ') {
          if (k == 0) return false;
          ++scan.part;
          scan.partStart = i + 1;
        } else if (scan.part == kMethod ? !IsTokenByte(c) : (c < 0x20 || c == 0x7f)) {
          return false;
        }
        break;
      case kVersion:
        if (k < kVersionShape.size()) {
          const bool digit = kVersionShape[k] == '0';
          if (digit ? (c < '0' || c > '9') : c != kVersionShape[k]) return false;
        } else if (c == '\n' && (k == kVersionShape.size() || data[i - 1] == '\r')) {
          scan.part = kLineDone;
        } else if (c != '\r' || k != kVersionShape.size()) {
          return false;
        }
        break;
    }
  }
  scan.vetted = i;
  return true;
}

}  // namespace

HeadResult ParseRequestHead(std::string_view data, Request& r, HeadScan& scan) {
  const size_t window = std::min(data.size(), kMaxHeaderBytes);
  if (!scan.started) {
    size_t i = scan.searched;
    while (i < window && (data[i] == '\r' || data[i] == '\n')) ++i;
    scan.searched = i;
    if (i == window) {
      return data.size() > kMaxHeaderBytes ? bad(HeadError::kTooLarge) : HeadResult{};
    }
    scan.started = true;
    scan.lineStart = scan.vetted = scan.partStart = i;
  }
  const size_t from = std::max(scan.searched, scan.lineStart);
  const size_t end = findHeadEnd(data.substr(0, window), from);
  if (end == 0) {
    // A whole head gets every check of its request line below; a head still arriving
    // has its line vetted as far as it goes.
    if (scan.part != kLineDone && !vetRequestLine(data.substr(0, window), scan)) {
      return bad(HeadError::kBadRequest);
    }
    scan.searched = std::max(from, window - std::min<size_t>(window, 2));
    if (scan.part == kLineDone && !scan.lineChecked) {
      // The line is whole: whatever the fields bring, a bad target or version text stays bad.
      Request scratch;
      std::string_view line = data.substr(scan.lineStart, scan.vetted - scan.lineStart);
      if (parseRequestLine(nextLine(line), scratch) != HeadError::kNone) {
        return bad(HeadError::kBadRequest);
      }
      scan.lineChecked = true;
    }
    return data.size() > kMaxHeaderBytes ? bad(HeadError::kTooLarge) : HeadResult{};
  }

  std::string_view rest = data.substr(scan.lineStart, end - scan.lineStart);
  if (HeadError e = parseRequestLine(nextLine(rest), r); e != HeadError::kNone) return bad(e);
  // One entry per line, the room taken at once: no doubling past what the head needs.
  r.fields.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')));
  if (HeadError e = parseFields(rest, r); e != HeadError::kNone) return bad(e);
  const bool preface = r.protoMajor == 2 && r.protoMinor == 0 && r.method == "PRI" &&
                       r.target == "*";
  if (r.protoMajor != 1 && !preface) return bad(HeadError::kUnsupportedVersion);

  HeadResult res;
  if (HeadError e = checkFields(r, res.expectationFailed); e != HeadError::kNone) return bad(e);
  res.status = HeadResult::Status::kComplete;
  res.headBytes = end;
  return res;
}

HeadResult ParseRequestHead(std::string_view data, Request& r) {
  HeadScan scan;
  return ParseRequestHead(data, r, scan);
}

std::string_view RawErrorAnswer(HeadError error) {
#define MERIDIAN_RAW(status, body)                                                        \
  "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" \
  "\r\n" body
  switch (error) {
    case HeadError::kTooLarge:
      return MERIDIAN_RAW("431 Request Header Fields Too Large",
                          "431 Request Header Fields Too Large");
    case HeadError::kUnsupportedEncoding:
      return MERIDIAN_RAW("501 Not Implemented", "Unsupported transfer encoding");
    case HeadError::kMissingHost:
      return MERIDIAN_RAW("400 Bad Request: missing required Host header",
                          "400 Bad Request: missing required Host header");
    case HeadError::kMalformedHost:
      return MERIDIAN_RAW("400 Bad Request: malformed Host header",
                          "400 Bad Request: malformed Host header");
    case HeadError::kInvalidHeaderName:
      return MERIDIAN_RAW("400 Bad Request: invalid header name",
                          "400 Bad Request: invalid header name");
    case HeadError::kInvalidHeaderValue:
      return MERIDIAN_RAW("400 Bad Request: invalid header value",
                          "400 Bad Request: invalid header value");
    case HeadError::kUnsupportedVersion:
      return MERIDIAN_RAW("505 HTTP Version Not Supported: unsupported protocol version",
                          "505 HTTP Version Not Supported: unsupported protocol version");
    case HeadError::kNone:
    case HeadError::kBadRequest:
      break;
  }
  return MERIDIAN_RAW("400 Bad Request", "400 Bad Request");
#undef MERIDIAN_RAW
}

}  // namespace httpserver
