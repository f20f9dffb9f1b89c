#include "base/thread_exit.h"

#include <pthread.h>

namespace base {
namespace {

// Trivially destructible, so touching it records nothing.
struct Cleanups {
  void (*calls[kMaxThreadCleanups])();
  size_t count;
};

thread_local Cleanups cleanups;

void runCleanups(void*) {
  while (cleanups.count > 0) cleanups.calls[--cleanups.count]();
}

// A key made once for the process, whose destructor runs the thread's clean-ups: the
// first keys a thread sets take no memory, unlike thread_local destructors. Should it
// fail, the clean-ups never run and what they would free outlives its thread.
const pthread_key_t* cleanupKey() {
  static pthread_key_t key;
  static const bool made = ::pthread_key_create(&key, runCleanups) == 0;
  return made ? &key : nullptr;
}

}  // namespace

void AtThreadExit(void (*cleanup)()) {
  if (cleanups.count == kMaxThreadCleanups) return;  // a fixed few callers: never
  // Any value but null makes the key's destructor run.
  const pthread_key_t* key = cleanupKey();
  if (key == nullptr || (cleanups.count == 0 && ::pthread_setspecific(*key, &cleanups) != 0)) return;
  cleanups.calls[cleanups.count++] = cleanup;
}

}  // namespace base
