/*
 * Drives the timer queue with a fake clock, so that deadlines pass when a test advances it and not
 * with real time. Runs records the callbacks, and Gate holds one in the middle of its run. Where a
 * test has to know that the queue's thread has finished its work, it waits until that thread
 * sleeps for the expected deadline, or for kNever when nothing is pending.
 */
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;
using tolv::testing::FakeClock;

// Records which callbacks ran, when by the clock, and on which thread; a test waits for them.
class Runs {
 public:
  explicit Runs(Clock& clock) : clock_(clock) {}

  std::function<void()> Callback(int id) {
    // The callback keeps a pointer to this object, so a test declares Runs before its queue: the
    // queue is then destroyed first and its thread has ended while Runs still exists.
    return [this, id] {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      at_.push_back(clock_.Now());
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The 30 seconds are real time, not the fake clock's; they only bound a failing test, which gets
  // false.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return ids_.size() >= n; });
  }
  std::vector<int> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::vector<Clock::TimePoint> At() {
    std::lock_guard lock(mu_);
    return at_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> ids_;
  std::vector<Clock::TimePoint> at_;
  std::vector<std::thread::id> threads_;
};

// Holds a callback until the test lets it go, and tells the test that it is being held.
class Gate {
 public:
  // The arrival is counted before the wait, so the test can see that the callback is inside. Once
  // open the gate stays open, and later calls go straight through.
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitForArrivals(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(TimerQueue, RunsOnceAtItsDeadlineOnItsOwnThreadAndThenSleepsWithoutOne) {
  FakeClock clock;
  Runs runs(clock);
  TimerQueue q(clock);
  // Idle, the thread waits for a timer, not for a time.
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));
  const auto start = clock.Now();
  q.Start(100ms, runs.Callback(1));
  ASSERT_TRUE(clock.WaitForSleeper(start + 100ms));
  // One nanosecond short of the deadline, to show that the timer does not run early.
  clock.Advance(100ms - 1ns);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(runs.Ids().empty());
  EXPECT_EQ(q.Pending(), 1u);

  clock.Advance(1ns);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(runs.At()[0], start + 100ms);
  EXPECT_NE(runs.Threads()[0], std::this_thread::get_id());
  EXPECT_EQ(q.Pending(), 0u);
  // Sleeping without a deadline means the table is empty again, so the count checked next cannot
  // still grow.
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));
  EXPECT_EQ(runs.Ids().size(), 1u);
}

TEST(TimerQueue, RunsTimersInDeadlineOrder) {
  FakeClock clock;
  Runs runs(clock);
  TimerQueue q(clock);
  const auto start = clock.Now();
  q.Start(300ms, runs.Callback(3));
  q.Start(100ms, runs.Callback(1));
  q.Start(200ms, runs.Callback(2));
  // Timers 2 and 4 share the deadline of 200 ms, and the lower start number puts 2 first.
  q.Start(200ms, runs.Callback(4));  // the same deadline: after the one started before it
  ASSERT_TRUE(clock.WaitForSleeper(start + 100ms));
  clock.Advance(300ms);  // all due at once
  ASSERT_TRUE(runs.WaitFor(4));
  EXPECT_EQ(runs.Ids(), (std::vector<int>{1, 2, 4, 3}));
}

TEST(TimerQueue, RestartOfAPendingTimerMovesItsSingleRun) {
  FakeClock clock;
  Runs runs(clock);
  TimerQueue q(clock);
  const auto start = clock.Now();
  auto t = q.Start(200ms, runs.Callback(1));
  // The restarts come at 50, 100, 150 and 200 ms and move the deadline to 250, 300, 350 and 400
  // ms, so each one finds the timer still pending.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(50ms);
    q.Restart(t, 200ms);
  }
  ASSERT_TRUE(clock.WaitForSleeper(start + 400ms));
  EXPECT_TRUE(runs.Ids().empty());
  clock.Advance(200ms);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(runs.At()[0], start + 400ms);
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));
  EXPECT_EQ(runs.Ids().size(), 1u);
}

TEST(TimerQueue, RestartAfterTheRunBeganSchedulesOneMore) {
  FakeClock clock;
  Runs runs(clock);
  Gate gate;
  TimerQueue q(clock);
  const auto record = runs.Callback(1);
  bool first = true;
  auto t = q.Start(10ms, [&] {
    // The exchange gives true for the first run alone, so the later runs do not stop at the gate.
    if (std::exchange(first, false)) gate.Pass();
    record();
  });
  clock.Advance(10ms);
  ASSERT_TRUE(gate.WaitForArrivals(1));
  EXPECT_FALSE(q.Scheduled(*t));
  q.Restart(t, 50ms);  // while running
  EXPECT_TRUE(q.Scheduled(*t));
  gate.Open();
  ASSERT_TRUE(runs.WaitFor(1));
  // The clock still stands at 10 ms, where the restart was made, so the second run is due at 60
  // ms.
  ASSERT_TRUE(clock.WaitForSleeper(clock.Now() + 50ms));
  EXPECT_EQ(runs.Ids().size(), 1u);
  clock.Advance(50ms);
  ASSERT_TRUE(runs.WaitFor(2));
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));
  EXPECT_FALSE(q.Scheduled(*t));

  q.Restart(t, 10ms);  // after it finished
  ASSERT_TRUE(clock.WaitForSleeper(clock.Now() + 10ms));
  clock.Advance(10ms);
  ASSERT_TRUE(runs.WaitFor(3));
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));
  EXPECT_EQ(runs.Ids().size(), 3u);
}

TEST(TimerQueue, DestructionDropsPendingTimers) {
  FakeClock clock;
  Runs runs(clock);
  {
    TimerQueue q(clock);
    q.Start(10s, runs.Callback(1));
    ASSERT_TRUE(clock.WaitForSleeper(clock.Now() + 10s));
  }
  // The queue's thread was joined at the end of the block, so a callback that ran would already be
  // recorded or never will be.
  clock.Advance(10s);
  EXPECT_TRUE(runs.Ids().empty());
}

}  // namespace
}  // namespace tolv::platform
