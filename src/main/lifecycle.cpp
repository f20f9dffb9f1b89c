#include "main/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <thread>

#include "base/logger.h"
#include "base/sanitizer.h"
#include "base/timezone.h"
#include "main/options.h"

namespace app {
namespace {

constexpr std::array<int, 3> kTerminationSignals = {SIGINT, SIGTERM, SIGQUIT};
constexpr const char* kPasswordMask = "******";

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  return set;
}

void quitOutsideWait(int) {
  static const char kNote[] = "SIGQUIT: quit\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
  ::_exit(2);
}

}  // namespace

void InstallProcessSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction current {};
  ::sigaction(SIGQUIT, nullptr, &current);
  if (current.sa_handler == SIG_IGN) return;
  struct sigaction quit {};
  quit.sa_handler = quitOutsideWait;
  sigemptyset(&quit.sa_mask);
  ::sigaction(SIGQUIT, &quit, nullptr);
}

void ReportTimeZone() {
  const base::TimeZone& zone = base::LocalZone();
  base::ZoneState state = zone.Lookup(static_cast<int64_t>(std::time(nullptr)));
  base::Logf("time zone name: [%s], offset: [%d], location: [%s]", state.abbreviation,
             state.offset, zone.Name());
}

void LogConfiguration() {
  base::Logf("resDir: [%s], user: [%s], password: [%s]", resDir, authUser,
             authPassword.empty() ? "" : kPasswordMask);
}

void StartTask(void (*task)()) {
  // A new thread takes its creator's mask, and every thread it starts in turn takes it.
  const sigset_t set = terminationSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  try {
    std::thread(task).detach();
  } catch (const std::exception& e) {
    // No thread to be had (address space, memory, a limit): told like a failure to
    // listen, and the process still waits for its signal.
    try {
      base::Logf("start task: %s", e.what());
    } catch (...) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void WaitForTermination() {
  // The signal queue is the kernel's own: with the signals blocked in every thread they
  // stay pending until sigwaitinfo takes one. No handler runs, so the wait cannot hang
  // on a handler that a sanitizer's runtime defers until the next call it watches.
  const sigset_t set = terminationSignals();
  sigset_t previousMask;
  ::pthread_sigmask(SIG_BLOCK, &set, &previousMask);
  // An ignored signal would be dropped as it is sent (SIGINT in a background job), so
  // each takes the default disposition while it is held for the wait.
  std::array<struct sigaction, kTerminationSignals.size()> previous{};
  struct sigaction holding {};
  holding.sa_handler = SIG_DFL;
  sigemptyset(&holding.sa_mask);
  for (size_t i = 0; i < kTerminationSignals.size(); ++i) {
    ::sigaction(kTerminationSignals[i], &holding, &previous[i]);
  }

  while (::sigwaitinfo(&set, nullptr) < 0 && errno == EINTR) {
  }
  // The queue holds one signal: any that came on top of the first are dropped, so that
  // unblocking below does not act on them.
  const struct timespec noWait {};
  while (::sigtimedwait(&set, nullptr, &noWait) > 0) {
  }

  for (size_t i = 0; i < kTerminationSignals.size(); ++i) {
    ::sigaction(kTerminationSignals[i], &previous[i], nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

[[noreturn]] void Leave() {
  // Workers gather their lines for a loop turn; lines of answers already sent must not
  // be lost. From here on the logger is held: no further line, and so no further answer
  // of a handler, gets out.
  base::FlushLogsForExit();
  // Open connections are cut and nothing else is flushed: leave at once, before any
  // destructor could run under the feet of the serving threads. A sanitizer build first
  // looks for leaked memory, which the exit below would hide.
  base::CheckLeaks();
  ::_exit(0);
}

}  // namespace app
