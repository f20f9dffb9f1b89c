#include "main/lifecycle.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace app {
namespace {

std::atomic<int> taskSawBlocked{-1};

bool terminationSignalsBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
         sigismember(&mask, SIGQUIT) == 1;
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

}  // namespace
}  // namespace app
