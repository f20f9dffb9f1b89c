// The coroutine type every handler and every awaitable operation of the server returns.
//
// A Task starts only when it is awaited (or resumed by its owner) and hands control back
// to its awaiter when it ends, by symmetric transfer: a chain of nested tasks that ends
// without waiting runs straight through on the caller's stack. Frames come from a
// per-thread recycling allocator, so a request served without waiting costs no heap
// allocation once the thread has warmed up.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace base {

/// Frames of up to this many bytes are recycled per thread; larger ones go to the heap.
inline constexpr size_t kMaxRecycledFrameBytes = 4096;

/// A frame from the calling thread's free lists (or the heap when they are empty).
void* AllocateFrame(size_t size);
/// Gives a frame back to the calling thread's free lists.
void FreeFrame(void* frame, size_t size) noexcept;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr failure;

  static void* operator new(size_t size) { return AllocateFrame(size); }
  static void operator delete(void* frame, size_t size) noexcept { FreeFrame(frame, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { destroy(); }

  // Awaiting starts the task; the awaiter continues when it ends.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

  /// For the owner of a top-level task: runs it until it ends or waits.
  void Resume() { handle_.resume(); }
  bool Valid() const { return static_cast<bool>(handle_); }
  bool Done() const { return handle_.done(); }
  /// The result of a finished top-level task; rethrows what escaped it.
  T Result() { return handle_.promise().take(); }

 private:
  explicit Task(Handle h) : handle_(h) {}
  void destroy() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }

  Handle handle_;
};

/// Runs `task` on this thread until it ends and returns its result. For code that
/// never waits on I/O (start-up, tests); a task that does wait is a fault here.
template <typename T>
T RunInline(Task<T> task) {
  task.Resume();
  if (!task.Done()) std::terminate();
  return task.Result();
}

}  // namespace base
