// What the workers share about accepting from one listening socket: one back-off for all
// of them, the error that ends serving, and the guard that keeps them off the socket
// once it is being closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

namespace httpserver {

class AcceptState {
 public:
  /// A temporary failure: how long the caller pauses. The first worker to fail after a
  /// pause has ended logs the next delay; the others wait for the same moment.
  std::chrono::milliseconds Failed(const std::string& text);

  /// One accept worked: the next failure starts from the first delay again.
  void Succeeded() {
    if (backingOff_.load(std::memory_order_relaxed)) resetBackOff();
  }

  /// Accepting is over for every worker; the first error is the one kept.
  void Fail(std::error_code error, std::string text);
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  /// A worker is about to touch the listening socket; false once it is being closed,
  /// when its number may already belong to another descriptor. Leave ends the use.
  bool Enter() {
    users_.fetch_add(1);
    if (!closing_.load()) return true;
    users_.fetch_sub(1);
    return false;
  }
  void Leave() { users_.fetch_sub(1); }

  /// From now on no worker enters; returns once none is inside.
  void Close();

  /// Waits until Fail is called; returns its text.
  std::string WaitForFailure();

 private:
  void resetBackOff();

  std::mutex mutex_;
  std::condition_variable ended_;
  std::chrono::milliseconds delay_{0};
  int64_t resumeAt_ = 0;
  std::atomic<bool> backingOff_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int> users_{0};
  std::string error_;
};

/// Running out of descriptors or memory passes; accepting can go on after a pause.
bool IsTemporaryAcceptError(int err);

/// The longest pause after a temporary failure of accepting.
inline constexpr std::chrono::milliseconds kMaxRetryDelay{1000};
/// The first pause.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{5};

}  // namespace httpserver
