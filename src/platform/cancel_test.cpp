/*
 * Takes one WaitGroup through idle, two tasks and one task, then ends the last task from a second
 * thread while the main thread waits.
 */
#include "platform/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitGroup, WaitUntilEndsAtTheDeadlineWhileTasksRunAndAtOnceWhenTheLastEnds) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitUntil(Clock::now()));  // nothing running
  wg.Add(2);
  EXPECT_FALSE(wg.WaitUntil(Clock::now()));
  wg.Done();
  // One of the two tasks still counts, so this wait has to time out.
  EXPECT_FALSE(wg.WaitUntil(Clock::now() + 1ms));

  std::thread last([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitUntil(Clock::now() + 60s));  // woken by the Done, not the deadline
  last.join();
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace tolv::platform
