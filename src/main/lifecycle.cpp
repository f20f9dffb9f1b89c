#include "main/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "base/logger.h"
#include "base/timezone.h"
#include "main/options.h"

namespace app {
namespace {

constexpr std::array<int, 3> kTerminationSignals = {SIGINT, SIGTERM, SIGQUIT};
constexpr const char* kPasswordMask = "******";

// The signal queue of the wait: a pipe the handler writes one byte into.
int queueWrite = -1;

void enqueueSignal(int sig) {
  int saved = errno;
  char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(queueWrite, &byte, 1);  // a full queue drops it
  errno = saved;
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
  int queue[2];
  if (::pipe2(queue, O_CLOEXEC) != 0) {
    // Without a queue there is nothing to wait on but the signals' own default action.
    for (;;) ::pause();
  }
  ::fcntl(queue[1], F_SETFL, O_NONBLOCK);
  ::fcntl(queue[1], F_SETPIPE_SZ, 4096);
  queueWrite = queue[1];

  std::array<struct sigaction, kTerminationSignals.size()> previous{};
  struct sigaction catching {};
  catching.sa_handler = enqueueSignal;
  sigemptyset(&catching.sa_mask);
  catching.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kTerminationSignals.size(); ++i) {
    ::sigaction(kTerminationSignals[i], &catching, &previous[i]);
  }

  char byte;
  while (::read(queue[0], &byte, 1) < 0 && errno == EINTR) {
  }

  for (size_t i = 0; i < kTerminationSignals.size(); ++i) {
    ::sigaction(kTerminationSignals[i], &previous[i], nullptr);
  }
  ::close(queue[0]);
  ::close(queue[1]);
}

}  // namespace app
