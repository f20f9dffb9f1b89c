// libFuzzer target: the server's response framing over a transport in memory. The input
// picks the request (method, version, Connection wishes), the handler's header fields,
// a status, a declared Content-Length or none, and a run of Write and SendFile calls;
// the bytes on the wire must then be one well-formed answer whose body framing agrees
// with its header block and with what the handler wrote.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "fuzz_support.h"
#include "httpserver/header.h"
#include "httpserver/response.h"

namespace {

using fuzz::Check;
using httpserver::Request;
using httpserver::Response;

constexpr int64_t kFileBytes = 64 * 1024;
constexpr int kMaxCalls = 24;
constexpr size_t kMaxWriteBytes = 6000;

// The expected contents of the test file, so SendFile results can be predicted without reading it.
// The i / 251 term shifts the pattern as it goes on, so bytes taken from a wrong offset tend to
// differ: byte 251 is 1757 + 1 = 1758, masked to 222.
char fileByte(int64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

int testFile() {
  // Made on first use and kept open for all later runs in the process. Sharing it works because
  // pread takes an explicit offset and leaves the file position alone.
  static const int fd = fuzz::MakeTestFile("response_fuzz", kFileBytes, fileByte);
  return fd;
}

// Keeps what the response sends; the `failAt`-th send (from 0) and all after it fail.
class MemoryTransport final : public httpserver::Transport {
 public:
  base::Task<std::error_code> SendAll(std::span<const iovec> pieces, bool more) override {
    // The failure is decided before anything is appended, so a failed send leaves none of its
    // bytes in wire.
    if (fail()) co_return std::make_error_code(std::errc::broken_pipe);
    for (const iovec& v : pieces) wire.append(static_cast<const char*>(v.iov_base), v.iov_len);
    co_return std::error_code{};
  }
  base::Task<std::error_code> SendFile(int fd, int64_t offset, int64_t length) override {
    // A length of 0 is refused here although the handler calls below may ask for one, so the
    // response has to deal with empty file ranges without a transport call.
    Check(offset >= 0 && length > 0 && offset + length <= kFileBytes,
          "file range outside the file");
    if (fail()) co_return std::make_error_code(std::errc::broken_pipe);
    std::string bytes(static_cast<size_t>(length), '\0');
    Check(::pread(fd, bytes.data(), bytes.size(), offset) == length, "pread failed");
    wire += bytes;
    co_return std::error_code{};
  }
  bool BodyRead() override { return bodyGone; }
  // A fixed clock, so the answer depends on the fuzz input and not on the time of the run.
  int64_t Now() const override { return 1797269526; }

  // Counts one send per call. With failAt 2, sends 0 and 1 pass and the third fails; -1 equals no
  // count, so nothing fails. A send after the failed one stops in the Check.
  bool fail() {
    Check(!failed, "sent again after a failed send");
    if (sends++ == failAt) failed = true;
    return failed;
  }

  std::string wire;
  int failAt = -1;
  int sends = 0;
  bool failed = false;
  bool bodyGone = true;
};

struct Field {
  std::string name;
  std::string value;
};

// The fields are copies, but body is a view into the parsed text, which must stay unchanged while
// this is in use. Count and Get compare names exactly, so "date" is not found as "Date".
struct Wire {
  int major = 0, minor = 0, status = 0;
  std::vector<Field> fields;
  std::string_view body;

  int Count(std::string_view name) const {
    int n = 0;
    for (const Field& f : fields) n += f.name == name;
    return n;
  }
  std::optional<std::string_view> Get(std::string_view name) const {
    for (const Field& f : fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }
};

Wire parseWire(std::string_view s) {
  Wire w;
  // 17 bytes are the shortest answer: 13 for "HTTP/1.1 200 " and 4 for the two line ends. That
  // keeps the fixed indices up to 12 in range; an empty reason is allowed.
  Check(s.size() >= 17 && s.starts_with("HTTP/1.") && (s[7] == '0' || s[7] == '1') && s[8] == ' ',
        "bad status line version");
  w.major = 1;
  w.minor = s[7] - '0';
  for (int i = 9; i < 12; ++i) Check(s[i] >= '0' && s[i] <= '9', "status code not three digits");
  w.status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  Check(s[12] == ' ', "no space after the status code");
  size_t end = s.find("\r\n\r\n");
  Check(end != std::string_view::npos, "header block does not end");
  // The head keeps the line end of its last line, so each search for "\r\n" below finds one and
  // the loop ends on an empty head.
  std::string_view head = s.substr(0, end + 2);
  w.body = s.substr(end + 4);
  size_t eol = head.find("\r\n");
  for (char c : head.substr(13, eol - 13)) Check(c != '\r' && c != '\n', "CR or LF in the reason");
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    size_t colon = line.find(": ");
    Check(colon != std::string_view::npos, "header line without ': '");
    std::string_view name = line.substr(0, colon);
    Check(httpserver::IsToken(name), "field name is no token");
    // The line was cut at the first "\r\n", so what this can still catch is a lone CR or LF.
    for (char c : line) Check(c != '\r' && c != '\n', "bare CR or LF in a header line");
    w.fields.push_back({std::string(name), std::string(line.substr(colon + 2))});
  }
  return w;
}

// At most 18 digits, so the sum cannot overflow int64_t. On failure v may hold a partial value:
// "12x" returns false with v at 12.
bool plainDecimal(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "OPTIONS"};
  // Ordinary names, names the server also writes, and two that are no token and must not reach the
  // wire. The index bound 8 below has to follow the length of this list.
  static const char* const kNames[] = {"Content-Type",  "Content-Encoding", "Connection",
                                       "Date",          "X-Note",           "Bad Name",
                                       "Accept-Ranges", "x\r\ny",           "Transfer-Encoding"};

  Request request;
  request.method = kMethods[in.ConsumeIntegralInRange(0, 3)];
  request.protoMinor = in.ConsumeBool() ? 1 : 0;
  request.closeRequested = in.ConsumeBool();
  request.keepAliveRequested = in.ConsumeBool();
  const bool isHead = request.method == std::string_view("HEAD");

  MemoryTransport transport;
  fuzz::ShownText() = &transport.wire;
  transport.bodyGone = in.ConsumeIntegralInRange(0, 7) != 0;
  // -1 means no send fails; 0 to 6 fail that send, if the run gets that far.
  transport.failAt = in.ConsumeIntegralInRange(-1, 6);
  Response response(transport, request);

  const int fieldCount = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < fieldCount; ++i) {
    const char* name = kNames[in.ConsumeIntegralInRange(0, 8)];
    response.Header().Set(name, in.ConsumeRandomLengthString(40));
  }
  // The handler's own Content-Length, well-formed or not.
  std::string declaredText;
  // 0 and 3 declare nothing. The random text of case 2 may be empty, which also sets no field, or
  // happen to be a proper number, which then counts as declared.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 1:
      declaredText = std::to_string(in.ConsumeIntegralInRange<int64_t>(0, 20000));
      break;
    case 2:
      declaredText = in.ConsumeRandomLengthString(8);
      break;
    default:
      break;
  }
  if (!declaredText.empty()) response.Header().Set("Content-Length", declaredText);
  int64_t declared = -1;
  const bool readable = plainDecimal(declaredText, declared);
  // plainDecimal may have left a partial number behind; from here on -1 alone means that no usable
  // length was declared.
  if (!readable) declared = -1;
  // What the header block should begin with: the handler's fields as they stand when
  // the status is fixed (a length nobody can read is dropped).
  httpserver::HeaderMap expected = response.Header();
  if (!readable) expected.Del("Content-Length");

  const bool setStatus = in.ConsumeBool();
  // The range takes in statuses that carry no body, such as 204 and 304.
  const int status = setStatus ? in.ConsumeIntegralInRange(100, 599) : 200;
  if (setStatus) response.WriteHeader(status);
  // Tracks whether the header block is settled. WriteHeader settles it, and so does the first
  // Write or SendFile, even one with no bytes.
  bool fixed = setStatus;
  const bool bodyAllowed = httpserver::BodyAllowedForStatus(status);

  std::string written;  // every body byte the handler handed over
  bool lateField = false;
  bool sendFailed = false;
  const int calls = in.ConsumeIntegralInRange(0, kMaxCalls);
  // An exhausted provider returns the lower bound of each range, so going on would only add empty
  // writes.
  for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
    std::error_code ec;
    // Kept so that the bytes of a refused write can be taken out of written again.
    const size_t before = written.size();
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        size_t n = in.ConsumeIntegralInRange<size_t>(0, kMaxWriteBytes);
        std::string bytes(n, '\0');
        // The pattern runs on across calls: with 25 bytes already written the next one is 'C', as
        // 25 % 23 is 2. A lost or repeated piece therefore shifts what follows, unless its length
        // is a multiple of 23.
        for (size_t k = 0; k < n; ++k)
          bytes[k] = static_cast<char>('A' + (written.size() + k) % 23);
        ec = base::RunInline(response.Write(bytes));
        written += bytes;
        break;
      }
      case 1: {
        const std::string bytes = in.ConsumeRandomLengthString(64);
        ec = base::RunInline(response.Write(bytes));
        written += bytes;
        break;
      }
      case 2: {
        int64_t offset = in.ConsumeIntegralInRange<int64_t>(0, kFileBytes - 1);
        int64_t length = in.ConsumeIntegralInRange<int64_t>(0, kFileBytes - offset);
        ec = base::RunInline(response.SendFile(testFile(), offset, length));
        // Recorded even if the call reports an error; the checks after the switch decide whether
        // these bytes count.
        for (int64_t k = 0; k < length; ++k) written += fileByte(offset + k);
        break;
      }
      case 3:
        // Too late for the header block once the status is fixed.
        response.Header().Set("X-Late", "1");
        if (fixed) {
          lateField = true;
        } else {
          expected.Set("X-Late", "1");
        }
        // Setting a field makes no call that could fail and does not settle the status, so the
        // steps after the switch are skipped.
        continue;
    }
    fixed = true;
    // Comes first because a failed send must be reported whatever the status or declared length.
    // The loop has to end here, since another send would trip the transport's Check.
    if (transport.failed) {
      Check(static_cast<bool>(ec), "a failed send was not reported");
      sendFailed = true;
      break;
    }
    if (!bodyAllowed) {
      Check(static_cast<bool>(ec), "a body write for a status without body succeeded");
      written.resize(before);
    } else if (declared >= 0) {
      // A call with no bytes may report either way once the length is passed.
      if (written.size() > before) {
        // written counts everything asked for, including what goes past the limit. With 10
        // declared, writes of 6 and 4 bytes succeed and one more byte makes 11 > 10, which must be
        // an error.
        Check(static_cast<bool>(ec) == (static_cast<int64_t>(written.size()) > declared),
              "a write past the declared length is reported wrongly");
      }
    } else {
      Check(!ec, "a write failed");
    }
  }
  if (!sendFailed) {
    // Finish may itself send, so the chosen failure can show up here first.
    std::error_code ec = base::RunInline(response.Finish());
    if (transport.failed) {
      Check(static_cast<bool>(ec), "a failed send at the end was not reported");
      sendFailed = true;
    } else {
      // Holds for a body short of its declared length too: that is no error here, but must show in
      // CloseAfter below.
      Check(!ec, "finishing failed");
    }
  }
  if (sendFailed) {
    Check(transport.failed, "an error without a failed send");
    // Nothing more goes out (the transport aborts on a further send).
    Check(static_cast<bool>(base::RunInline(response.Finish())),
          "finishing after a failure succeeded");
    // After a failed send the wire may end anywhere, so it is not parsed.
    return 0;
  }

  // Finish has succeeded, so the whole answer is in wire and nothing more is sent while w.body
  // points into it.
  const Wire w = parseWire(transport.wire);
  Check(w.minor == (request.protoMinor >= 1 ? 1 : 0),
        "status line version differs from the request");
  Check(w.status == status, "status differs");
  // The handler may have set Date itself; then its field has to stand in place of the server's,
  // not beside it.
  Check(w.Count("Date") == 1, "not one Date field");
  Check(w.Count("Content-Length") <= 1 && w.Count("Transfer-Encoding") <= 1 &&
            w.Count("Content-Type") <= 1,
        "a framing field appears twice");
  // X-Late may have been set both before and after the status was fixed. The early one belongs in
  // the block, so its absence is required only when expected lacks it.
  if (lateField && !expected.Has("X-Late"))
    Check(w.Count("X-Late") == 0, "a field set after the status was fixed");
  // The handler's fields first, sorted by name, one line per value, names that are no
  // token left out, CR and LF in values turned into blanks; then the server's own.
  std::vector<Field> handler;
  for (const auto& [name, value] : expected.Fields()) {
    if (!httpserver::IsToken(name)) continue;
    std::string v(value);
    for (char& c : v) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    handler.push_back({std::string(name), v});
  }
  // Stable, so several values under one name keep the order in which Fields gives them.
  std::stable_sort(handler.begin(), handler.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });
  // Must come before the loop, which indexes w.fields by the handler's count.
  Check(w.fields.size() >= handler.size(), "handler fields missing");
  for (size_t i = 0; i < handler.size(); ++i) {
    Check(w.fields[i].name == handler[i].name && w.fields[i].value == handler[i].value,
          "handler fields differ or are out of order");
  }
  // The order the server's own fields must keep. next only moves forward, so each name fits once
  // and gaps are fine: Date then Content-Type passes, Content-Type then Content-Length runs off
  // the end and fails.
  static const std::string_view kServerFields[] = {"Date", "Content-Length", "Content-Type",
                                                   "Connection", "Transfer-Encoding"};
  size_t next = 0;
  for (size_t i = handler.size(); i < w.fields.size(); ++i) {
    while (next < std::size(kServerFields) && kServerFields[next] != w.fields[i].name) ++next;
    Check(next < std::size(kServerFields), "server field unknown or out of order");
    ++next;
  }

  const auto cl = w.Get("Content-Length");
  // Chunked by the server; a handler that names a coding of its own frames nothing.
  const bool handlerCoding = expected.Has("Transfer-Encoding");
  // A Transfer-Encoding from the handler does not count even if its value is "chunked", since the
  // server then adds no chunk framing.
  const bool chunked =
      !handlerCoding && w.Get("Transfer-Encoding") == std::optional<std::string_view>("chunked");
  Check(!(cl && chunked), "both Content-Length and chunked");
  // HTTP/1.1 connections stay open by default, so closing has to be announced. For HTTP/1.0 the
  // default is to close, and staying open is what needs the client's wish and an answer.
  if (request.protoMinor >= 1) {
    if (request.closeRequested) Check(response.CloseAfter(), "Connection: close not honoured");
    // A body left short of its declared length can only be ended by closing, which the
    // header block sent before could not know.
    const bool shortOfLength =
        declared >= 0 && static_cast<int64_t>(written.size()) < declared && !isHead && bodyAllowed;
    if (response.CloseAfter() && !shortOfLength) {
      bool announced = false;
      for (const Field& f : w.fields)
        announced |= f.name == "Connection" && httpserver::EqualFold(f.value, "close");
      Check(announced, "closing without Connection: close");
    }
  } else {
    Check(!chunked, "chunked to an HTTP/1.0 client");
    if (!response.CloseAfter()) {
      bool announced = false;
      for (const Field& f : w.fields)
        announced |= f.name == "Connection" && f.value == "keep-alive";
      Check(request.keepAliveRequested && announced, "HTTP/1.0 kept open without keep-alive");
      // On an open connection the client must be able to tell where the body ends: by a length, or
      // because there is none.
      Check(cl || !bodyAllowed || isHead, "HTTP/1.0 kept open with a body of unknown length");
    }
  }
  // Unread body bytes would otherwise be taken for the start of the next request.
  if (!transport.bodyGone) Check(response.CloseAfter(), "open after an unread body");

  if (isHead || !bodyAllowed) {
    // For HEAD, written may hold bytes the handler handed over; none of them may reach the wire.
    Check(w.body.empty(), "a body for HEAD or a status without body");
    if (!bodyAllowed)
      Check(!chunked && (!cl || declared >= 0), "body framing for a status without body");
    return 0;
  }
  if (handlerCoding && !cl) {
    // RFC 9112 6.3: a body in a coding that does not end in chunked runs to the close.
    Check(response.CloseAfter(), "a body in the handler's own coding on an open connection");
    Check(w.body == written, "body in the handler's coding differs from what was written");
    return 0;
  }
  if (chunked) {
    // The decoder moves rest past what it consumed, so an empty rest shows that nothing follows
    // the final chunk.
    std::string_view rest = w.body;
    auto decoded = fuzz::DecodeChunked(rest);
    Check(decoded.has_value() && rest.empty(), "broken chunked framing");
    Check(*decoded == written, "chunked body differs from what was written");
  } else if (cl) {
    int64_t length = 0;
    Check(plainDecimal(*cl, length), "Content-Length is no plain decimal");
    Check(static_cast<int64_t>(w.body.size()) <= length, "more body than Content-Length");
    Check(std::string_view(written).starts_with(w.body), "body differs from what was written");
    // A write crossing the limit is sent in part: with 10 declared and two writes of 6 bytes, the
    // body must be the first 10 of the 12. With only 6 written it is 6.
    Check(static_cast<int64_t>(w.body.size()) == std::min<int64_t>(length, written.size()),
          "body cut at another point than Content-Length");
    // The client still waits for the missing bytes, and only the close tells it that none will
    // come.
    if (static_cast<int64_t>(w.body.size()) < length)
      Check(response.CloseAfter(), "short body on an open connection");
  } else {
    // Without a length or chunks the close itself marks the end of the body.
    Check(response.CloseAfter(), "a body without length on an open connection");
    Check(w.body == written, "close-delimited body differs from what was written");
  }
  return 0;
}
