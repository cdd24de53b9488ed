#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each callback ran, and on which thread.
struct Runs {
  void Add(int id) {
    std::lock_guard lock(mu);
    ids.push_back(id);
    at.push_back(Clock::now());
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return ids.size();
  }
  std::vector<int> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<int> ids;
  std::vector<Clock::time_point> at;
  std::vector<std::thread::id> threads;
};

TEST(TimerQueue, RunsOnceAfterTheDelayOnItsOwnThread) {
  Runs runs;
  TimerQueue q;
  const auto start = Clock::now();
  q.Start(100ms, [&] { runs.Add(1); });
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(runs.Count(), 1u);
  EXPECT_GE(runs.at[0] - start, 100ms);
  EXPECT_NE(runs.threads[0], std::this_thread::get_id());
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(TimerQueue, RunsTimersInDeadlineOrder) {
  Runs runs;
  TimerQueue q;
  q.Start(300ms, [&] { runs.Add(3); });
  q.Start(100ms, [&] { runs.Add(1); });
  q.Start(200ms, [&] { runs.Add(2); });
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(runs.Ids(), (std::vector<int>{1, 2, 3}));
}

TEST(TimerQueue, RestartOfAPendingTimerMovesItsSingleRun) {
  Runs runs;
  TimerQueue q;
  const auto start = Clock::now();
  auto t = q.Start(200ms, [&] { runs.Add(1); });
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    q.Restart(t, 200ms);
  }
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(runs.Count(), 1u);
  EXPECT_GE(runs.at[0] - start, 400ms);
}

TEST(TimerQueue, RestartAfterTheRunBeganSchedulesOneMore) {
  std::atomic<int> runs{0};
  std::atomic<bool> inCallback{false};
  std::atomic<bool> release{false};
  TimerQueue q;
  auto t = q.Start(10ms, [&] {
    inCallback = true;
    while (!release) std::this_thread::sleep_for(1ms);
    ++runs;
  });
  while (!inCallback) std::this_thread::sleep_for(1ms);
  q.Restart(t, 50ms);  // while running
  release = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs, 2);
  q.Restart(t, 10ms);  // after it finished
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs, 3);
}

TEST(TimerQueue, DestructionDropsPendingTimers) {
  std::atomic<int> runs{0};
  {
    TimerQueue q;
    q.Start(10s, [&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tolv::platform
