#include "base/logger.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "base/timezone.h"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Each thread gathers its lines here. A worker writes them once per loop turn
// (FlushLog); every other thread writes each line as it comes. A worker's buffer is
// also reachable from the exit path, which writes what it holds: the owner changes it
// only under `lock`, which nobody else takes before the process is leaving.
struct LineBuffer {
  std::mutex lock;
  std::string text;
  bool batching = false;
  int64_t stampSecond = INT64_MIN;
  std::string stamp;  // the stamp of `stampSecond`
  ~LineBuffer();
};

// The buffers of the batching threads, for the exit path. Serving threads live to the
// end of the process and may register while static objects are being destroyed, so the
// list never is. Nobody writes to the descriptor while holding it.
std::mutex registryMutex;
std::vector<LineBuffer*>& registry = *new std::vector<LineBuffer*>;

thread_local LineBuffer lines;

LineBuffer::~LineBuffer() {
  if (!batching) return;
  std::lock_guard lock(registryMutex);
  std::erase(registry, this);
}

// A batch larger than this is written at once instead of waiting for the turn's end.
constexpr size_t kMaxBatchBytes = 64 * 1024;

// A pipe takes a write up to this size whole or not at all, and a stream socket in
// practice too: a reader that stops leaves only whole writes behind.
constexpr size_t kWholeWriteBytes = PIPE_BUF;

// The exit path's pause between attempts at a lock that a thread holds.
constexpr std::chrono::milliseconds kLockRetry{1};

// Set when the process begins to leave: from then on no line is gathered. Read at every
// line, so kept off the cache line of the write lock, which every worker's flush writes.
constexpr size_t kCacheLineBytes = 64;
alignas(kCacheLineBytes) std::atomic<bool> leaving{false};

// Where the lines go, and how the last write left it.
struct Sink {
  int fd = STDERR_FILENO;
  bool known = false;      // whether `piecewise` has been looked up for `fd`
  bool piecewise = false;  // not a regular file: written in whole-line pieces
  bool midLine = false;    // the last write ended inside a line, the rest dropped
};

// Only one write(2) call lands whole whatever other threads write at the same moment,
// and only for a regular file, or for a pipe up to PIPE_BUF bytes. A batch may take
// several calls (a short write, a full non-blocking pipe or terminal), so every batch is
// written under one lock: a lock per batch, not per line. The exit path keeps it.
std::mutex writeMutex;
Sink sink;  // guarded by writeMutex

Sink& currentSink() {
  if (!sink.known) {
    struct stat st {};
    sink.piecewise = ::fstat(sink.fd, &st) != 0 || !S_ISREG(st.st_mode);
    sink.known = true;
  }
  return sink;
}

// Waits until `fd` takes more (true) or `deadline` passes (false). A descriptor in
// error counts as ready: the write that follows reports it.
bool awaitRoom(int fd, Clock::time_point deadline) {
  pollfd room{fd, POLLOUT, 0};
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    int ready = ::poll(&room, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

// Writes `text` until all of it is written, the descriptor fails or `deadline` passes;
// returns how much was written. With a deadline each write waits for room first, so
// that a write of up to kWholeWriteBytes to a full pipe never blocks past it.
size_t writeUntil(int fd, std::string_view text, Clock::time_point deadline) {
  size_t done = 0;
  while (done < text.size()) {
    if (deadline != kNoDeadline && !awaitRoom(fd, deadline)) break;
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Someone else set the shared descriptor non-blocking: wait for room, as a
    // blocking write would have.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoom(fd, deadline)) continue;
    break;  // the rest is dropped: there is nowhere to report it
  }
  return done;
}

// The next write of `text`, whole lines as much as fits in one whole write; a longer
// line goes in pieces of that size.
size_t pieceSize(std::string_view text) {
  if (text.size() <= kWholeWriteBytes) return text.size();
  size_t end = text.rfind('\n', kWholeWriteBytes - 1);
  return end == std::string_view::npos ? kWholeWriteBytes : end + 1;
}

// Writes whole lines; the caller holds writeMutex. No write ends inside a line of up
// to kWholeWriteBytes, so what a stalled reader never takes is dropped whole; and after
// a write that did end inside a line (a full disk), the next one begins a new line.
void writeLines(std::string_view text, Clock::time_point deadline) {
  Sink& out = currentSink();
  if (out.midLine) {
    if (writeUntil(out.fd, "\n", deadline) == 0) return;
    out.midLine = false;
  }
  while (!text.empty()) {
    const size_t piece = out.piecewise ? pieceSize(text) : text.size();
    const size_t written = writeUntil(out.fd, text.substr(0, piece), deadline);
    if (written > 0) out.midLine = text[written - 1] != '\n';
    if (written < piece) return;
    text.remove_prefix(piece);
  }
}

void writeBatch(std::string_view batch) {
  std::lock_guard lock(writeMutex);
  writeLines(batch, kNoDeadline);
}

// Takes `m` unless `deadline` passes first. Tried again and again rather than a timed
// wait: this is only the exit path, and plain try_lock is what every sanitizer's
// runtime follows.
bool lockBy(std::mutex& m, Clock::time_point deadline) {
  while (!m.try_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
  return true;
}

[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Holds a batching thread's buffer while it is changed; other threads need no lock.
// Once the process is leaving, the thread waits here for the end instead.
class BufferGuard {
 public:
  BufferGuard() : held_(lines.batching) {
    if (leaving.load(std::memory_order_acquire)) waitForTheEnd();
    if (held_) lines.lock.lock();
  }
  ~BufferGuard() {
    if (held_) lines.lock.unlock();
  }
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;

 private:
  bool held_;
};

// Writes and empties this thread's buffer; the caller holds it.
void flushHeld() {
  if (lines.text.empty()) return;
  writeBatch(lines.text);
  lines.text.clear();
}

// Starts a line in this thread's buffer with the stamp of now; returns where the
// message begins.
size_t beginLine() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t secs = now.tv_sec;
  if (secs != lines.stampSecond) {
    lines.stamp.clear();
    AppendLogStamp(lines.stamp, secs, LocalZone().Lookup(secs).offset);
    lines.stampSecond = secs;
  }
  lines.text += lines.stamp;
  return lines.text.size();
}

void endLine(size_t messageStart) {
  if (lines.text.size() == messageStart || lines.text.back() != '\n') lines.text += '\n';
  if (!lines.batching || lines.text.size() >= kMaxBatchBytes) flushHeld();
}

}  // namespace

void WriteAll(int fd, std::string_view text) { (void)writeUntil(fd, text, kNoDeadline); }

namespace {

// Adds one line to this thread's buffer with `message` writing its text: the whole line
// or, when memory runs out on the way, none of it, so that the next line cannot be glued
// to a cut one.
template <typename Message>
void addLine(const Message& message) {
  BufferGuard guard;
  const size_t before = lines.text.size();
  try {
    size_t start = beginLine();
    message();
    endLine(start);
  } catch (...) {
    lines.text.resize(before);
    throw;
  }
}

}  // namespace

void Log(std::string_view text) {
  addLine([&] { lines.text += text; });
}

void LogFormat(std::string_view format, std::initializer_list<LogArg> args) {
  addLine([&] { AppendFormat(lines.text, format, args); });
}

void LogWords(std::initializer_list<std::string_view> words) {
  addLine([&] {
    size_t size = words.size();
    for (std::string_view w : words) size += w.size();
    lines.text.reserve(lines.text.size() + size);
    bool first = true;
    for (std::string_view w : words) {
      if (!first) lines.text += ' ';
      lines.text += w;
      first = false;
    }
  });
}

void FlushLog() {
  if (!lines.batching) return;
  std::lock_guard lock(lines.lock);
  flushHeld();
}

void SetLogBatching(bool on) {
  FlushLog();
  if (on == lines.batching) return;
  // The exit path takes the list before a buffer; and it must never wait for the list
  // behind a write, so the flush above is done before.
  std::lock_guard listLock(registryMutex);
  std::lock_guard bufferLock(lines.lock);
  // Listed first: without memory for the list the thread stays as it was.
  if (on) {
    registry.push_back(&lines);
  } else {
    std::erase(registry, &lines);
  }
  lines.batching = on;
}

void FlushLogsForExit(std::chrono::steady_clock::time_point deadline) {
  leaving.store(true, std::memory_order_release);
  // Lock order, as the owners take them: the list, a buffer, the write lock. A thread
  // stuck at a write that the descriptor does not take holds its buffer and the write
  // lock until the deadline: its lines, and those of the threads behind it, are what
  // the descriptor does not take, dropped whole.
  if (!lockBy(registryMutex, deadline)) return;
  for (LineBuffer* buffer : registry) {
    if (!lockBy(buffer->lock, deadline)) continue;
    if (!buffer->text.empty() && lockBy(writeMutex, deadline)) {
      writeLines(buffer->text, deadline);
      writeMutex.unlock();
    }
    buffer->text.clear();
  }
  // A line that a thread is writing as the exit begins is let finish, and no other
  // line starts after it.
  (void)lockBy(writeMutex, deadline);
}

void SetLogDescriptor(int fd) {
  std::lock_guard lock(writeMutex);
  sink = Sink{.fd = fd};
}

}  // namespace base
