// Ticker: a periodic wake-up that a run's cancellation signal cuts short.
//
// Ticks fall at fixed times (start + k * period) on the steady clock; ticks
// missed while the owner was busy are dropped, not delivered late in a burst.
// Owned and used by one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vellicord::relay {

class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  // Waits for the next tick; false, at once, when `stop` has been requested
  // (before or during the wait).
  bool wait(const std::stop_token& stop) {
    {
      std::unique_lock lock(mu_);
      // Nothing notifies this variable except the stop request itself.
      wake_.wait_until(lock, stop, next_, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    auto now = std::chrono::steady_clock::now();
    do next_ += period_;
    while (next_ <= now);
    return true;
  }

 private:
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;  // only for the wait; guards nothing
  std::condition_variable_any wake_;
};

}  // namespace vellicord::relay
