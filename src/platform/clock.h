#pragma once

// The clock that timed waits are measured on: the steady clock in the program, a clock that a test
// moves by hand in tests. Used by the timer queue, the debouncer, the uploader's back-off and the
// ledger's periodic sync.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolv::platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A deadline that never comes: WaitUntil then waits for a notification only.
  static constexpr TimePoint kNever = TimePoint::max();

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // The wall clock as this clock sees it: what a file's own times are compared with. The system's
  // real-time clock in the program; in tests it moves with Now.
  virtual std::chrono::system_clock::time_point WallNow() const { return std::chrono::system_clock::now(); }

  // Waits on cv, whose mutex lock holds, until cv is notified or this clock reaches deadline. Like
  // every wait on a condition variable it may also end for no reason: callers check their state again.
  virtual void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
};

// std::chrono::steady_clock, one for the whole process.
Clock& SteadyClock();

}  // namespace tolv::platform
