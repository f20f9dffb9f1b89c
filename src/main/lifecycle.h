// The process's life: the start-up reports and the wait for a termination signal.
#pragma once

namespace app {

/// Makes SIGQUIT outside the wait end the process with status 2 after a short note on
/// standard error (unless the process was started with SIGQUIT ignored, which stays so),
/// and keeps a broken pipe from killing the process.
void InstallProcessSignals();

/// Reads the local time zone and logs the zone report line.
void ReportTimeZone();

/// Logs the configuration line; the password shows as a mask.
void LogConfiguration();

/// Starts `task` on a detached thread that, like every thread started from it, keeps
/// SIGINT, SIGTERM and SIGQUIT blocked: they are left to the main thread and its wait.
/// A thread that cannot be had is logged, and the task does not run.
void StartTask(void (*task)());

/// Returns once SIGINT, SIGTERM or SIGQUIT has arrived, also one the process was started
/// with ignored. Outside this call SIGINT and SIGTERM keep the dispositions the process
/// was started with (an ignored SIGINT stays ignored), and SIGQUIT the one that
/// InstallProcessSignals gave it.
void WaitForTermination();

/// Ends the process with status 0 after the wait: writes the log lines the serving
/// threads have gathered, and nothing else.
[[noreturn]] void Leave();

}  // namespace app
