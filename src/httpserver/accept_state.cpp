/*
 * Paces and ends accepting for workers that share one listening socket. Temporary failures agree
 * on a common resume time under the mutex, and a success clears it. A final failure stores its
 * text and wakes the waiters, while Close relies on atomics alone.
 */
#include "httpserver/accept_state.h"

#include <cerrno>
#include <new>
#include <thread>

#include "base/errors.h"
#include "base/logger.h"
#include "httpserver/event_loop.h"

namespace httpserver {

bool IsTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::chrono::milliseconds AcceptState::Failed(const std::string& text) {
  std::lock_guard lock(mutex_);
  const int64_t now = EventLoop::NowMs();
  // A worker failing 2 ms into a 5 ms pause gets the remaining 3, and the delay does not double.
  if (now < resumeAt_) return std::chrono::milliseconds(resumeAt_ - now);
  // Successive delays are 5, 10, 20 and so on up to 640, then 1000 ms.
  delay_ = delay_.count() == 0 ? kFirstRetryDelay : std::min(delay_ * 2, kMaxRetryDelay);
  resumeAt_ = now + delay_.count();
  backingOff_.store(true, std::memory_order_relaxed);
  try {
    base::Logf("http: Accept error: %s; retrying in %v", text, std::chrono::nanoseconds(delay_));
  } catch (const std::bad_alloc&) {
    // Out of memory as well: the pause is what matters, the line is lost.
  }
  return delay_;
}

void AcceptState::resetBackOff() {
  std::lock_guard lock(mutex_);
  delay_ = std::chrono::milliseconds(0);
  resumeAt_ = 0;
  backingOff_.store(false, std::memory_order_relaxed);
}

void AcceptState::Fail(std::error_code error, std::string text) {
  std::lock_guard lock(mutex_);
  if (stopped_.load(std::memory_order_relaxed)) return;
  error_ = std::move(text);
  try {
    if (error_.empty()) error_ = base::ErrorText(error);
  } catch (const std::bad_alloc&) {
    // No memory for any text: serving ends untold.
  }
  stopped_.store(true, std::memory_order_release);
  ended_.notify_all();
}

void AcceptState::Close() {
  // Set before the count is read, while Enter counts itself before reading the flag: a racing
  // worker is either turned away or waited for.
  closing_.store(true);
  while (users_.load() > 0) std::this_thread::yield();
}

std::string AcceptState::WaitForFailure() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return stopped_.load(std::memory_order_relaxed); });
  return error_;
}

}  // namespace httpserver
