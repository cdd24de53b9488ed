#pragma once

// A clock that moves only when a test moves it, for unit tests of the timer queue, the debouncer, the
// uploader's back-off and the ledger's sync: no test sleeps, and what is due runs when the test says.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"

namespace tolv::testing {

class FakeClock final : public platform::Clock {
 public:
  // Starts at an arbitrary time that is neither the epoch nor now.
  FakeClock();

  TimePoint Now() const override;
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override;

  // Moves the time on by d and wakes every thread whose deadline that reaches.
  void Advance(Duration d);

  // Waits (in real time, up to timeout) until a thread sleeps on this clock until exactly deadline:
  // the thread has done what was due before it and asked to be woken then.
  bool WaitForSleeper(TimePoint deadline, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits until n threads sleep on this clock, each until a time still to come (or with no deadline):
  // whatever the last Advance made due has been done.
  bool WaitForSleepers(std::size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits until a thread sleeps until a time after now and before limit, and gives that time: for a
  // deadline that the test cannot know in advance.
  std::optional<TimePoint> WaitForDeadlineBefore(
      TimePoint limit, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The deadlines of the threads sleeping now, earliest first; kNever for one that waits without.
  std::vector<TimePoint> Deadlines() const;

 private:
  struct Sleeper {
    std::condition_variable_any* cv;
    TimePoint deadline;
  };

  mutable std::mutex mu_;
  std::condition_variable changed_;  // a sleeper came or went
  TimePoint now_;
  std::vector<Sleeper*> sleepers_;
};

}  // namespace tolv::testing
