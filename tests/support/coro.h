// Runs a task to completion on the calling thread (tests only): the test transports and
// recorders never make a task wait.
#pragma once

#include <concepts>

#include "base/task.h"

namespace testing_support {

template <typename T>
void RunSync(base::Task<T> task) {
  base::RunInline(std::move(task));
}

/// Runs the task that `make` returns; `make` outlives it.
template <typename Make>
  requires std::invocable<Make&>
void RunSync(Make&& make) {
  base::RunInline(make());
}

}  // namespace testing_support
