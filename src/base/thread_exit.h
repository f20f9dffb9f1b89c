// Clean-ups at the end of a thread that never need memory to be set up.
//
// A thread_local object with a destructor has the C library record that destructor the
// first time the thread touches the object, and glibc ends the whole process when it has
// no memory for the record. The per-thread caches of serving threads are first touched
// in the middle of a request, when memory may just have run out, so they have no
// destructor of their own: they ask for a clean-up here instead.
#pragma once

#include <cstddef>

namespace base {

/// Clean-ups one thread may have.
inline constexpr size_t kMaxThreadCleanups = 8;

/// Calls `cleanup` on the calling thread when it ends (the last asked for first); never
/// needs memory. The process's first thread runs none: its end is the process's.
void AtThreadExit(void (*cleanup)());

}  // namespace base
