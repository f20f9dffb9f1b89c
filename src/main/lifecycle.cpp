#include "main/lifecycle.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
// Signals whose default action ends the process (a log rotation's SIGHUP among them):
// the wait takes them too, so that the gathered log lines are written before they do.
constexpr std::array<int, 4> kEndingSignals = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};
constexpr const char* kPasswordMask = "******";

sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

bool isTermination(int sig) {
  return std::find(kTerminationSignals.begin(), kTerminationSignals.end(), sig) !=
         kTerminationSignals.end();
}

// Whether `sig` would end the process now: not ignored, not blocked in `mask` (the
// process's own at start) and without a handler.
bool wouldEnd(int sig, const sigset_t& mask) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler == SIG_DFL && sigismember(&mask, sig) == 0;
}

[[noreturn]] void endBy(int sig) {
  struct sigaction fallBack {};
  fallBack.sa_handler = SIG_DFL;
  sigemptyset(&fallBack.sa_mask);
  ::sigaction(sig, &fallBack, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of `sig` ends the process
}

void quitOutsideWait(int) {
  static const char kNote[] = "SIGQUIT: quit\n";
  // Only if standard error takes the note now: a reader that has stopped must not keep
  // the process from ending. A pipe with room takes a note this short at once.
  pollfd room{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&room, 1, 0) > 0) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
  }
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
  const sigset_t set = waitedSignals();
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

int WaitForTermination() {
  // The signal queue is the kernel's own: with the signals blocked in every thread they
  // stay pending until sigwaitinfo takes one. No handler runs, so the wait cannot hang
  // on a handler that a sanitizer's runtime defers until the next call it watches.
  sigset_t previousMask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &previousMask);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  for (int sig : kEndingSignals) {
    if (wouldEnd(sig, previousMask)) sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An ignored signal would be dropped as it is sent (SIGINT in a background job), so
  // each takes the default disposition while it is held for the wait.
  std::array<struct sigaction, kTerminationSignals.size()> previous{};
  struct sigaction holding {};
  holding.sa_handler = SIG_DFL;
  sigemptyset(&holding.sa_mask);
  for (size_t i = 0; i < kTerminationSignals.size(); ++i) {
    ::sigaction(kTerminationSignals[i], &holding, &previous[i]);
  }

  int taken;
  while ((taken = ::sigwaitinfo(&set, nullptr)) < 0 && errno == EINTR) {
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
  return taken;
}

[[noreturn]] void Leave(int sig) {
  // Workers gather their lines for a loop turn; lines of answers already sent must not
  // be lost, but neither may a log reader that has stopped keep the process alive. From
  // here on the logger is held: no further line, and so no further answer of a handler,
  // gets out.
  base::FlushLogsForExit(std::chrono::steady_clock::now() + kExitFlushTime);
  // Open connections are cut and nothing else is flushed: leave at once, before any
  // destructor could run under the feet of the serving threads. A sanitizer build first
  // looks for leaked memory, which the exit below would hide.
  base::CheckLeaks();
  if (isTermination(sig)) ::_exit(0);
  endBy(sig);
}

}  // namespace app
