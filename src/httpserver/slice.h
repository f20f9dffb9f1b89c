// Fair turns: a connection that has had its share of its worker for now steps aside at
// the next pace point and continues after the other ready connections had theirs.
#pragma once

#include <coroutine>

namespace httpserver {

/// The share of its worker that the running connection has used in this turn.
class Slice {
 public:
  /// Whether the turn's share (bytes sent or time) is used up.
  virtual bool Spent() = 0;
  /// Parks `h` until the connection's next turn.
  virtual void Yield(std::coroutine_handle<> h) = 0;

 protected:
  ~Slice() = default;
};

/// The slice of the connection running on this thread; null outside a connection.
Slice*& CurrentSlice();

/// `co_await Pace{}` steps aside when the running connection's slice is spent. Outside a
/// connection (tests, start-up) it never waits.
struct Pace {
  bool await_ready() const { return CurrentSlice() == nullptr || !CurrentSlice()->Spent(); }
  void await_suspend(std::coroutine_handle<> h) const { CurrentSlice()->Yield(h); }
  void await_resume() const {}
};

}  // namespace httpserver
