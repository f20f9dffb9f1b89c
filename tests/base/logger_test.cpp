#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing_support::Reap;

constexpr std::string_view kStampShape = "9999/99/99 99:99:99 ";

bool hasStampShape(std::string_view line) {
  if (line.size() < kStampShape.size()) return false;
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampShape[i] == '9' ? !digit : line[i] != kStampShape[i]) return false;
  }
  return true;
}

// Splits `out` into newline-ended stamped lines and returns their texts.
std::vector<std::string> loggedTexts(std::string_view out) {
  std::vector<std::string> texts;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "unterminated: " << out;
    std::string_view line = out.substr(0, end);
    EXPECT_TRUE(hasStampShape(line)) << line;
    line.remove_prefix(std::min(line.size(), kStampShape.size()));
    texts.emplace_back(line);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
  }
  return texts;
}

// Runs `body(t)` on `threads` threads while the log goes into a pipe (its writing end
// opened with `writeFlags`) that a reader drains, pausing `readerPause` after each
// read; returns all that arrived once every thread has ended.
std::string logThroughPipe(int writeFlags, std::chrono::microseconds readerPause,
                           int threads, const std::function<void(int)>& body) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, writeFlags), 0);
  EXPECT_EQ(fcntl(fds[0], F_SETFL, 0), 0);  // only the writing end takes the flags
  SetLogDescriptor(fds[1]);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, n);
      if (readerPause.count() > 0) std::this_thread::sleep_for(readerPause);
    }
  });
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(body, t);
  for (std::thread& thread : running) thread.join();
  SetLogDescriptor(STDERR_FILENO);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return received;
}

// What `fd` gives until every writer has closed it, or `limit` has passed.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

class LogToPipe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    SetLogDescriptor(fds_[1]);
  }
  void TearDown() override {
    SetLogDescriptor(STDERR_FILENO);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string drain() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LogToPipe, WritesOneStampedLinePerCall) {
  Log("plain");
  Log("already ended\n");
  Log("");
  Logf("user %s on %q", "admin", "a b");
  LogWords({"GET", "127.0.0.1", "", "/a%20b"});
  LogWords({"one"});
  const std::vector<std::string> texts = loggedTexts(drain());
  EXPECT_EQ(texts, (std::vector<std::string>{"plain", "already ended", "", "user admin on \"a b\"",
                                             "GET 127.0.0.1  /a%20b", "one"}));
}

// An event-loop thread holds its lines until it flushes, then writes them at once.
TEST_F(LogToPipe, BatchingThreadWritesAtFlush) {
  std::thread worker([&] {
    SetLogBatching(true);
    Log("first");
    Logf("second %d", 2);
    EXPECT_EQ(drain(), "");
    FlushLog();
    SetLogBatching(false);
  });
  worker.join();
  EXPECT_EQ(loggedTexts(drain()), (std::vector<std::string>{"first", "second 2"}));
}

// Batches far larger than PIPE_BUF from several threads into one pipe: every line
// arrives whole and unmixed, also lines longer than PIPE_BUF themselves.
TEST(LogToBlockingPipe, LongLinesFromBatchingThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kTurns = 20;
  constexpr int kLinesPerTurn = 5;
  const size_t lengths[] = {100, 3000, 9000};
  const std::string received = logThroughPipe(0, 0us, kThreads, [&](int t) {
    SetLogBatching(true);
    for (int turn = 0; turn < kTurns; ++turn) {
      for (int i = 0; i < kLinesPerTurn; ++i) {
        Log(std::string(lengths[(turn + i) % 3], static_cast<char>('a' + t)));
      }
      FlushLog();
    }
    SetLogBatching(false);
  });
  const std::vector<std::string> texts = loggedTexts(received);
  ASSERT_EQ(texts.size(), size_t{kThreads * kTurns * kLinesPerTurn});
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, std::string(text.size(), text[0]));
    EXPECT_NE(std::find(std::begin(lengths), std::end(lengths), text.size()), std::end(lengths));
  }
}

// Threads that write each line at once, with lines far past PIPE_BUF: every line still
// arrives whole and unmixed.
TEST(LogToBlockingPipe, LongLinesFromPlainThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 30;
  const std::string received = logThroughPipe(0, 0us, kThreads, [&](int t) {
    for (int i = 0; i < kLinesEach; ++i) Log(std::string(20000 + 1000 * t, static_cast<char>('a' + t)));
  });
  const std::vector<std::string> texts = loggedTexts(received);
  ASSERT_EQ(texts.size(), size_t{kThreads * kLinesEach});
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, std::string(20000 + 1000 * (text[0] - 'a'), text[0]));
  }
}

// Standard error may be a non-blocking pipe that a slow reader drains: a batch that
// finds it full waits and goes on, so every line arrives, whole and in order.
TEST(LogToSlowPipe, FullNonBlockingPipeLosesNoLine) {
  constexpr int kThreads = 3;
  constexpr int kTurns = 40;
  constexpr int kLinesPerTurn = 20;
  const std::string received = logThroughPipe(O_NONBLOCK, 50us, kThreads, [&](int t) {
    SetLogBatching(true);
    for (int turn = 0; turn < kTurns; ++turn) {
      for (int i = 0; i < kLinesPerTurn; ++i) Logf("%s %d", std::string(200, 'a' + t), turn * kLinesPerTurn + i);
      FlushLog();
    }
    SetLogBatching(false);
  });
  const std::vector<std::string> texts = loggedTexts(received);
  ASSERT_EQ(texts.size(), size_t{kThreads * kTurns * kLinesPerTurn});
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : texts) {
    ASSERT_GT(text.size(), 201u) << text;
    const int t = text[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    EXPECT_EQ(text, std::string(200, text[0]) + " " + std::to_string(next[t]++));
  }
}

// At exit the lines that batching threads have gathered are written, and a line logged
// after that never is. In a child process, since the logger stays held.
TEST(LogAtExit, GatheredLinesAreWrittenAndLaterOnesHeld) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    SetLogDescriptor(fds[1]);
    std::atomic<int> step{0};
    std::thread worker([&] {
      SetLogBatching(true);
      Log("gathered 1");
      Log("gathered 2");
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      Log("after the exit began");  // waits for good
      step = 3;
    });
    while (step.load() != 1) std::this_thread::yield();
    FlushLogsForExit(std::chrono::steady_clock::now() + 5s);
    step = 2;
    std::this_thread::sleep_for(100ms);
    _exit(step.load() == 3 ? 1 : 0);
  }
  close(fds[1]);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a line got past the exit";
  EXPECT_EQ(loggedTexts(received), (std::vector<std::string>{"gathered 1", "gathered 2"}));
}

struct StalledPipeCase {
  const char* name;
  int writeFlags;      // of the pipe's writing end
  bool readerReturns;  // whether the reader reads again once the exit has begun
};

class LogAtExitOnStalledPipe : public testing::TestWithParam<StalledPipeCase> {};

// Batching threads are stuck writing into a pipe whose reader has stopped, with more
// lines gathered behind them. The exit returns by its deadline whatever the reader
// does; the pipe holds whole lines only; and a reader that comes back gets every line.
TEST_P(LogAtExitOnStalledPipe, EndsByTheDeadlineWithWholeLines) {
  constexpr int kThreads = 3;
  constexpr int kLinesEach = 60;
  constexpr size_t kTextBytes = 100;  // a thread's batch is about 7 KiB
  constexpr int kPipeBytes = 4096;    // the smallest pipe there is: one page
  constexpr auto kDeadline = 300ms;
  constexpr auto kSlack = 200ms;  // for a loaded machine
  const StalledPipeCase& c = GetParam();
  int logPipe[2];
  int began[2];
  ASSERT_EQ(pipe2(logPipe, c.writeFlags), 0);
  ASSERT_EQ(fcntl(logPipe[0], F_SETFL, 0), 0);
  ASSERT_EQ(fcntl(logPipe[1], F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
  ASSERT_EQ(pipe(began), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(logPipe[0]);
    close(began[0]);
    SetLogDescriptor(logPipe[1]);
    std::atomic<int> gathered{0};
    for (int t = 0; t < kThreads; ++t) {
      std::thread([&gathered, t] {
        SetLogBatching(true);
        for (int i = 0; i < kLinesEach; ++i) {
          Logf("%s %d", std::string(kTextBytes, static_cast<char>('a' + t)), i);
        }
        ++gathered;
        FlushLog();  // stuck at the full pipe, or behind the thread that is
      }).detach();
    }
    while (gathered.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    if (write(began[1], "x", 1) != 1) _exit(2);
    FlushLogsForExit(start + kDeadline);
    _exit(std::chrono::steady_clock::now() - start < kDeadline + kSlack ? 0 : 1);
  }
  close(logPipe[1]);
  close(began[1]);
  char mark;
  ASSERT_EQ(read(began[0], &mark, 1), 1);
  close(began[0]);
  std::string received;
  int status;
  if (c.readerReturns) {
    received = readUntilClosed(logPipe[0], 5s);
    status = Reap(child, 5s);
  } else {
    status = Reap(child, 5s);
    received = readUntilClosed(logPipe[0], 5s);
  }
  close(logPipe[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "the exit hung" : "the exit returned late");
  const std::vector<std::string> texts = loggedTexts(received);
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : texts) {
    const int t = text.empty() ? -1 : text[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    EXPECT_EQ(text, std::string(kTextBytes, text[0]) + " " + std::to_string(next[t]++));
  }
  if (c.readerReturns) {
    EXPECT_EQ(texts.size(), size_t{kThreads * kLinesEach});
  } else {
    EXPECT_FALSE(texts.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogAtExitOnStalledPipe,
    testing::Values(StalledPipeCase{"Blocking", 0, false},
                    StalledPipeCase{"NonBlocking", O_NONBLOCK, false},
                    StalledPipeCase{"BlockingReaderReturns", 0, true},
                    StalledPipeCase{"NonBlockingReaderReturns", O_NONBLOCK, true}),
    [](const testing::TestParamInfo<StalledPipeCase>& info) { return info.param.name; });

struct FullFileCase {
  const char* name;
  bool batching;
};

class LogToFullFile : public testing::TestWithParam<FullFileCase> {};

// A file that cannot grow (here the file size limit stops it, as a full disk would)
// takes part of a line; the lines logged while it is full are dropped, and once there is
// room again the next line begins on a line of its own, not glued to the cut one.
TEST_P(LogToFullFile, LineAfterACutOneBeginsAfresh) {
  constexpr off_t kCutAfter = kStampShape.size() + 3;
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const bool batching = GetParam().batching;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the limit's signal would end the process
    SetLogDescriptor(fd);
    SetLogBatching(batching);
    auto logAll = [](std::initializer_list<const char*> texts) {
      for (const char* text : texts) Log(text);
      FlushLog();
    };
    logAll({"before"});
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(lseek(fd, 0, SEEK_CUR) + kCutAfter);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    logAll({"cut short", "dropped"});
    logAll({"dropped too"});
    limit.rlim_cur = unlimited;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    logAll({"after", "after too"});
    _exit(0);
  }
  const int status = Reap(child, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string content(4096, '\0');
  const ssize_t n = pread(fd, content.data(), content.size(), 0);
  fclose(file);
  ASSERT_GE(n, 0);
  content.resize(static_cast<size_t>(n));
  EXPECT_EQ(loggedTexts(content), (std::vector<std::string>{"before", "cut", "after", "after too"}))
      << content;
}

INSTANTIATE_TEST_SUITE_P(Table, LogToFullFile,
                         testing::Values(FullFileCase{"LineByLine", false},
                                         FullFileCase{"Batched", true}),
                         [](const testing::TestParamInfo<FullFileCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace base
