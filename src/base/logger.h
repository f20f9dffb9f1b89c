// The process-wide logger: one line per call on standard error, stamped with the local
// date and time ("2025/03/07 09:05:03 "), no prefix, level or source position.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace base {

/// One argument of a formatted log call.
class LogArg {
 public:
  enum class Kind { kText, kInt, kError, kDuration, kList };

  LogArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  LogArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  LogArg(const char* text) : kind_(Kind::kText), text_(text) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  LogArg(T value) : kind_(Kind::kInt), int_(static_cast<int64_t>(value)) {}
  LogArg(const std::error_code& ec) : kind_(Kind::kError), ec_(ec) {}
  LogArg(std::chrono::nanoseconds d) : kind_(Kind::kDuration), int_(d.count()) {}
  LogArg(const std::vector<std::string>& list) : kind_(Kind::kList), list_(&list) {}

  /// Appends the argument as the verb `verb` ('s', 'd', 'q', 'v', or '+' for %+v) prints it.
  void AppendTo(std::string& out, char verb) const;

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  std::error_code ec_;
  const std::vector<std::string>* list_ = nullptr;
};

/// Fills `format`'s placeholders (%s %d %q %v %+v, %% for a percent sign) in order,
/// appending to `out`.
void AppendFormat(std::string& out, std::string_view format, std::initializer_list<LogArg> args);


/// Quotes `text` in double quotes with special characters escaped (the %q verb).
std::string Quote(std::string_view text);

/// Prints a duration the short way: 5ms, 640ms, 1s, 1.5s, 250µs.
std::string FormatDuration(std::chrono::nanoseconds d);

/// The plain log call: the stamp, `text` and a newline unless `text` ends in one. Lines
/// always reach the descriptor whole and unmixed; a failed write is ignored.
void Log(std::string_view text);
/// The formatted log call, with the arguments already wrapped.
void LogFormat(std::string_view format, std::initializer_list<LogArg> args);

/// The formatted log call.
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  LogFormat(format, {LogArg(args)...});
}

/// Makes the calling thread gather its lines until FlushLog instead of writing each one
/// at once (event-loop threads, which flush before they wait).
void SetLogBatching(bool on);
/// Writes the lines the calling thread has gathered, as one batch: no other line of the
/// process comes between them.
void FlushLog();

/// For the process's exit: writes the lines that every batching thread has gathered and
/// then holds the logger for good, so that a line logged from now on is never written
/// (its thread waits at the log call) and nothing reaches the descriptor half written.
void FlushLogsForExit();

/// Writes all of `text` to `fd`. A short write (a full pipe, a signal) continues where it
/// ended; a descriptor that is non-blocking and full is waited for. Any other failure
/// drops the rest, which is ignored: there is nowhere to report it.
void WriteAll(int fd, std::string_view text);

/// Sends log lines to `fd` instead of standard error (tests).
void SetLogDescriptor(int fd);

}  // namespace base
