// What tests ask of an event loop beyond its own interface: whether anything is left
// in it, and its timers run at once instead of when they fall due.
#pragma once

#include <algorithm>
#include <functional>

#include "httpserver/event_loop.h"

namespace httpserver {

struct EventLoopProbe {
  /// Nothing deferred and no timer set.
  static bool Idle(const EventLoop& loop) { return !loop.HasDeferred() && loop.timers_.empty(); }

  /// Calls every timer at once, due or not, in the order they would fall due.
  static void ExpireTimers(EventLoop& loop) {
    auto& timers = loop.timers_;
    while (!timers.empty()) {
      std::pop_heap(timers.begin(), timers.end(), std::greater<>{});
      Watcher* w = timers.back().watcher;
      timers.pop_back();
      w->OnTimer();
    }
  }
};

}  // namespace httpserver
