#include "main/lifecycle.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/child_process.h"

namespace app {
namespace {

std::atomic<int> taskSawBlocked{-1};

constexpr int kWaitedSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

bool terminationSignalsBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig : kWaitedSignals) {
    if (sigismember(&mask, sig) != 1) return false;
  }
  return true;
}

// The wait takes its signal with sigwaitinfo, which works only when no other thread can
// take the signal first: every thread of the service must keep them blocked.
TEST(StartTask, TaskThreadKeepsTerminationSignalsBlockedAndCallerDoesNot) {
  ASSERT_FALSE(terminationSignalsBlocked());
  StartTask([] { taskSawBlocked = terminationSignalsBlocked() ? 1 : 0; });
  for (int i = 0; i < 500 && taskSawBlocked == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(taskSawBlocked, 1);
  EXPECT_FALSE(terminationSignalsBlocked());
}

// The wait ends on a signal that would have ended the process and says which it was;
// one that the process was started with ignored (as under nohup) stays ignored.
TEST(WaitForTermination, TakesEndingSignalsButLeavesIgnoredOnesIgnored) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGHUP, SIG_IGN);
    StartTask([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(getpid(), SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(getpid(), SIGUSR2);
    });
    _exit(WaitForTermination());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), SIGUSR2);
}

// SIGQUIT outside the wait ends the process with status 2 even when standard error is
// a pipe that its reader has stopped reading: the note it leaves there is skipped.
TEST(InstallProcessSignals, QuitOutsideTheWaitEndsDespiteAStalledStandardError) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  while (write(fds[1], "x", 1) == 1) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);  // full, and blocking as standard error is
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDERR_FILENO);
    InstallProcessSignals();
    raise(SIGQUIT);
    _exit(0);
  }
  const int status = testing_support::Reap(child, std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "hung at the note, killed";
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace app
