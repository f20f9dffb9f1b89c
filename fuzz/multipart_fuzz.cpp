// libFuzzer target: a Range field against a file size, and for several ranges the
// multipart/byteranges body produced over a real file. The body must be exactly as long
// as the length announced before it, and must parse back into its parts: boundaries,
// Content-Range lines that name the ranges, and the file's own bytes.
//
// Input: two bytes of file size, one byte choosing the content type, one byte for the
// point where the writer starts failing, and the rest as the Range text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/recorder.h"
#include "base/task.h"
#include "fileserver/multipart.h"
#include "fileserver/range.h"
#include "fuzz_support.h"

namespace {

using fileserver::ByteRange;
using fuzz::Check;

constexpr int64_t kMaxFileBytes = 65535;

// The file every input reads from; byte i is fileByte(i).
char fileByte(int64_t i) { return static_cast<char>((i * 131 + i / 256 * 7 + 11) & 0xff); }

int testFile() {
  static const int fd = fuzz::MakeTestFile("multipart_fuzz", kMaxFileBytes, fileByte);
  return fd;
}

// A recorder that refuses every write once `budget` body bytes have been taken.
class FailingRecorder final : public testing_support::ResponseRecorder {
 public:
  explicit FailingRecorder(int64_t budget) : budget_(budget) {}
  base::Task<std::error_code> Write(std::string_view data) override {
    Check(!failed_, "write after the writer failed");
    if (static_cast<int64_t>(body.size() + data.size()) > budget_) {
      failed_ = true;
      co_return std::make_error_code(std::errc::broken_pipe);
    }
    co_return co_await ResponseRecorder::Write(data);
  }

 private:
  int64_t budget_;
  bool failed_ = false;
};

// Reads a plain decimal (digits only) up to `stop`; -1 when there is none.
int64_t takeNumber(std::string_view& s, char stop) {
  size_t end = s.find(stop);
  if (end == 0 || end == std::string_view::npos || end > 19) return -1;
  int64_t v = 0;
  for (char c : s.substr(0, end)) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  s.remove_prefix(end + 1);
  return v;
}

bool takeText(std::string_view& s, std::string_view text) {
  if (!s.starts_with(text)) return false;
  s.remove_prefix(text.size());
  return true;
}

// Takes the body apart as a client would and compares every part with the file.
void checkBody(std::string_view body, const std::vector<ByteRange>& ranges,
               std::string_view boundary, std::string_view contentType, int64_t size) {
  const std::string delimiter = "--" + std::string(boundary);
  Check(takeText(body, delimiter + "\r\n"), "body does not open with the boundary");
  for (size_t i = 0; i < ranges.size(); ++i) {
    Check(takeText(body, "Content-Range: bytes "), "part without Content-Range");
    int64_t first = takeNumber(body, '-');
    int64_t last = takeNumber(body, '/');
    int64_t total = takeNumber(body, '\r');
    Check(first == ranges[i].start && last == ranges[i].start + ranges[i].length - 1,
          "Content-Range names another range");
    Check(total == size, "Content-Range names another size");
    Check(takeText(body, "\nContent-Type: "), "part without Content-Type");
    Check(takeText(body, contentType), "part with another Content-Type");
    Check(takeText(body, "\r\n\r\n"), "part header does not end in an empty line");
    Check(body.size() >= static_cast<size_t>(ranges[i].length), "part shorter than its range");
    for (int64_t k = 0; k < ranges[i].length; ++k) {
      Check(body[k] == fileByte(ranges[i].start + k), "part bytes differ from the file");
    }
    body.remove_prefix(ranges[i].length);
    Check(takeText(body, "\r\n" + delimiter), "part not followed by the boundary");
    if (i + 1 < ranges.size()) Check(takeText(body, "\r\n"), "boundary line not ended");
  }
  Check(body == "--\r\n", "body does not end with the closing boundary");
}

void checkRanges(const fileserver::ParsedRanges& parsed, std::string_view text, int64_t size) {
  if (parsed.error != fileserver::RangeError::kNone) {
    Check(parsed.ranges.empty(), "ranges kept next to an error");
    Check(!fileserver::RangeErrorText(parsed.error).empty(), "error without a text");
    return;
  }
  if (text.empty()) Check(parsed.ranges.empty(), "ranges from an empty field");
  Check(parsed.ranges.size() <= fileserver::kMaxRanges, "more ranges than the limit");
  for (const ByteRange& r : parsed.ranges) {
    Check(r.start >= 0 && r.length > 0, "empty or negative range");
    Check(r.start < size && r.length <= size - r.start, "range outside the file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const std::string_view kTypes[] = {"text/plain; charset=utf-8", "image/png",
                                            "application/octet-stream", ""};
  const int64_t fileSize = (data[0] << 8 | data[1]) % (kMaxFileBytes + 1);
  const std::string_view contentType = kTypes[data[2] % 4];
  const uint8_t failAt = data[3];
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

  const fileserver::ParsedRanges parsed = fileserver::ParseRange(text, fileSize);
  checkRanges(parsed, text, fileSize);
  if (parsed.ranges.size() < 2) return 0;
  // The file answer sends the whole file when the ranges add up to more than it.
  int64_t sum = 0;
  for (const ByteRange& r : parsed.ranges) sum += r.length;
  if (sum > fileSize) return 0;

  const auto boundary = fileserver::MakeBoundary();
  Check(boundary.has_value(), "no boundary");
  Check(boundary->size() == fileserver::kBoundaryLength, "boundary of another length");
  for (char c : *boundary) {
    Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "boundary not lower-case hex");
  }

  const int64_t declared = fileserver::MultipartLength(parsed.ranges, contentType, fileSize);
  testing_support::ResponseRecorder w;
  std::error_code ec = base::RunInline(
      fileserver::WriteMultipart(w, testFile(), parsed.ranges, *boundary, contentType, fileSize));
  Check(!ec, "writing to a recorder failed");
  Check(static_cast<int64_t>(w.body.size()) == declared,
        "body length differs from the declared one");
  checkBody(w.body, parsed.ranges, *boundary, contentType, fileSize);

  // A writer that fails part way: the body stops there, and nothing follows the failure.
  const int64_t budget = declared * failAt / 256;
  FailingRecorder short_(budget);
  ec = base::RunInline(fileserver::WriteMultipart(short_, testFile(), parsed.ranges, *boundary,
                                                  contentType, fileSize));
  Check(static_cast<bool>(ec), "a failing writer was not noticed");
  Check(static_cast<int64_t>(short_.body.size()) <= budget, "bytes past the failure");
  Check(std::string_view(w.body).starts_with(short_.body),
        "short body is no prefix of the full one");
  return 0;
}
