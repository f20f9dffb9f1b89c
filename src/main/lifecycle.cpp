#include "main/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "base/logger.h"
#include "base/timezone.h"
#include "base/unique_fd.h"
#include "main/options.h"

namespace app {
namespace {

constexpr std::array<int, 3> kTerminationSignals = {SIGINT, SIGTERM, SIGQUIT};
constexpr const char* kPasswordMask = "******";
// The signal queue needs room for one byte; a page is the least a pipe takes.
constexpr int kQueueBytes = 4096;

// The signal queue of the wait: a pipe the handler writes one byte into.
int queueWrite = -1;

void enqueueSignal(int sig) {
  int saved = errno;
  char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(queueWrite, &byte, 1);  // a full queue drops it
  errno = saved;
}

// Without a queue there is nothing to wait on but the signals' own default action.
[[noreturn]] void waitForDefaultAction() {
  for (;;) ::pause();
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

void init() {
  const base::TimeZone& zone = base::LocalZone();
  base::ZoneState state = zone.Lookup(static_cast<int64_t>(std::time(nullptr)));
  base::Logf("time zone name: [%s], offset: [%d], location: [%s]", state.abbreviation,
             state.offset, zone.Name());
}

void logConfiguration() {
  base::Logf("resDir: [%s], user: [%s], password: [%s]", resDir, authUser,
             authPassword.empty() ? "" : kPasswordMask);
}

void waiter() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) waitForDefaultAction();
  base::UniqueFd readEnd(ends[0]);
  base::UniqueFd writeEnd(ends[1]);
  // A handler that blocked on a full queue would hang the process in its signal.
  if (::fcntl(writeEnd.Get(), F_SETFL, O_NONBLOCK) != 0) waitForDefaultAction();
  // Only a memory saving: when refused, the default size queues the one byte as well.
  (void)::fcntl(writeEnd.Get(), F_SETPIPE_SZ, kQueueBytes);
  queueWrite = writeEnd.Get();

  std::array<struct sigaction, kTerminationSignals.size()> previous{};
  struct sigaction catching {};
  catching.sa_handler = enqueueSignal;
  sigemptyset(&catching.sa_mask);
  catching.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kTerminationSignals.size(); ++i) {
    ::sigaction(kTerminationSignals[i], &catching, &previous[i]);
  }

  char byte;
  while (::read(readEnd.Get(), &byte, 1) < 0 && errno == EINTR) {
  }

  for (size_t i = 0; i < kTerminationSignals.size(); ++i) {
    ::sigaction(kTerminationSignals[i], &previous[i], nullptr);
  }
  queueWrite = -1;
}

}  // namespace app
