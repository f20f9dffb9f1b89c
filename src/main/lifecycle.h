// The process's life: the start-up reports and the wait for a termination signal.
#pragma once

#include <chrono>

namespace app {

/// How long the exit waits for standard error to take the gathered log lines.
inline constexpr std::chrono::milliseconds kExitFlushTime{500};

/// Makes SIGQUIT outside the wait end the process with status 2 after a short note on
/// standard error (unless the process was started with SIGQUIT ignored, which stays so),
/// and keeps a broken pipe from killing the process.
void InstallProcessSignals();

/// Reads the local time zone and logs the zone report line.
void ReportTimeZone();

/// Logs the configuration line; the password shows as a mask.
void LogConfiguration();

/// Starts `task` on a detached thread that, like every thread started from it, keeps
/// the signals of the wait blocked: they are left to the main thread. A thread that
/// cannot be had is logged, and the task does not run.
void StartTask(void (*task)());

/// Returns the signal that ended the wait: SIGINT, SIGTERM or SIGQUIT, also one the
/// process was started with ignored; or SIGHUP, SIGUSR1, SIGUSR2 or SIGALRM when the
/// process was started with it neither ignored nor blocked (it would have ended the
/// process). Outside this call SIGINT and SIGTERM keep the dispositions the process was
/// started with (an ignored SIGINT stays ignored), and SIGQUIT the one that
/// InstallProcessSignals gave it.
int WaitForTermination();

/// Ends the process after the wait for `sig`: writes the log lines the serving threads
/// have gathered, as far as standard error takes them within kExitFlushTime, and nothing
/// else; then exits with status 0 after SIGINT, SIGTERM or SIGQUIT, and ends by `sig`
/// itself after the others, as its default action would have.
[[noreturn]] void Leave(int sig);

}  // namespace app
