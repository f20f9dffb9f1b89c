#include "base/thread_exit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base {
namespace {

std::string ran;  // written by the one thread under test, read after it is joined

TEST(ThreadExitTest, CleanupsRunAtTheThreadsEndLastAskedFirst) {
  ran.clear();
  std::thread([] {
    AtThreadExit([] { ran += 'a'; });
    AtThreadExit([] { ran += 'b'; });
    EXPECT_EQ(ran, "");  // not before the end
  }).join();
  EXPECT_EQ(ran, "ba");

  // A thread of its own runs only its own.
  std::thread([] { AtThreadExit([] { ran += 'c'; }); }).join();
  EXPECT_EQ(ran, "bac");
}

}  // namespace
}  // namespace base
