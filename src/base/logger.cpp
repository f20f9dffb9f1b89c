#include "base/logger.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/timefmt.h"
#include "base/timezone.h"

namespace base {
namespace {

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
// list never is.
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

std::atomic<int> logDescriptor{STDERR_FILENO};

// Only one write(2) call lands whole whatever other threads write at the same moment,
// and only for a regular file, or for a pipe up to PIPE_BUF bytes. A batch may take
// several calls (a short write, a full non-blocking pipe or terminal), so every batch is
// written under one lock: a lock per batch, not per line. The exit path keeps it.
std::mutex writeMutex;

void writeBatch(std::string_view batch) {
  std::lock_guard lock(writeMutex);
  WriteAll(logDescriptor.load(std::memory_order_relaxed), batch);
}

// Holds a batching thread's buffer while it is changed; other threads need no lock.
class BufferGuard {
 public:
  BufferGuard() : held_(lines.batching) {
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

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else set the shared descriptor non-blocking: wait for room, as a
      // blocking write would have.
      pollfd room{fd, POLLOUT, 0};
      while (::poll(&room, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    return;  // the rest is dropped: nothing of it has been written
  }
}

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

void FlushLog() {
  BufferGuard guard;
  flushHeld();
}

void SetLogBatching(bool on) {
  if (on == lines.batching) return FlushLog();
  std::lock_guard lock(registryMutex);
  {
    BufferGuard guard;
    flushHeld();
  }
  // Listed first: without memory for the list the thread stays as it was.
  if (on) {
    registry.push_back(&lines);
  } else {
    std::erase(registry, &lines);
  }
  lines.batching = on;
}

void FlushLogsForExit() {
  // Lock order, as the owners take them: a buffer, then the write lock.
  registryMutex.lock();
  for (LineBuffer* buffer : registry) {
    buffer->lock.lock();
    if (!buffer->text.empty()) {
      std::lock_guard lock(writeMutex);
      WriteAll(logDescriptor.load(std::memory_order_relaxed), buffer->text);
      buffer->text.clear();
    }
  }
  writeMutex.lock();
}

void SetLogDescriptor(int fd) {
  logDescriptor.store(fd, std::memory_order_relaxed);
}

}  // namespace base
