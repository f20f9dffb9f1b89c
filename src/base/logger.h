// The process-wide logger: one line per call on standard error, stamped with the local
// date and time ("2025/03/07 09:05:03 "), no prefix, level or source position.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "base/log_format.h"

namespace base {

/// The plain log call: the stamp, `text` and a newline unless `text` ends in one. Lines
/// reach the descriptor whole and unmixed; a failed write is ignored, and when it ended
/// inside a line (a full disk) the next write begins a new line.
void Log(std::string_view text);
/// The formatted log call, with the arguments already wrapped.
void LogFormat(std::string_view format, std::initializer_list<LogArg> args);

/// The log call for words joined by single spaces: the line Logf("%s %s ...") would
/// make of them, without the formatter (a request's line, on every request).
void LogWords(std::initializer_list<std::string_view> words);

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

/// For the process's exit: writes the lines that every batching thread has gathered, as
/// far as the descriptor takes them by `deadline`, and returns by then. From the call on,
/// a thread that logs waits there for good, so no further line (and so no answer of a
/// handler) gets out. A line of up to PIPE_BUF bytes is written whole or not at all, also
/// on a pipe whose reader has stopped.
void FlushLogsForExit(std::chrono::steady_clock::time_point deadline);

/// Writes all of `text` to `fd`. A short write (a full pipe, a signal) continues where it
/// ended; a descriptor that is non-blocking and full is waited for. Any other failure
/// drops the rest, which is ignored: there is nowhere to report it.
void WriteAll(int fd, std::string_view text);

/// Sends log lines to `fd` instead of standard error (tests).
void SetLogDescriptor(int fd);

}  // namespace base
