#include "internal/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace tolv::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = ThreadWatchdog::Clock;

// A thread as the watchdog sees it: work posted to it runs only when the test lets it, so a thread
// that hangs is one the test never lets run.
class FakeThread {
 public:
  ThreadWatchdog::Post Poster() {
    return [this](std::function<void()> fn) { queue_.push_back(std::move(fn)); };
  }
  void RunAll() {
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
    }
  }
  std::size_t Queued() const { return queue_.size(); }

 private:
  std::deque<std::function<void()>> queue_;
};

class ThreadWatchdogTest : public ::testing::Test {
 protected:
  ThreadWatchdogTest() {
    dog.Watch("timer", timer.Poster());
    dog.Watch("upload engine", engine.Poster());
  }

  static constexpr auto kEvery = 10min;  // far longer than any answer in a test takes
  ThreadWatchdog dog{kEvery};
  FakeThread timer, engine;
};

TEST_F(ThreadWatchdogTest, PingsWhenDueAndEveryThreadHasAnswered) {
  const auto t0 = Clock::now();
  dog.Start(t0);
  EXPECT_EQ(timer.Queued(), 1u);
  EXPECT_EQ(engine.Queued(), 1u);
  timer.RunAll();
  engine.RunAll();
  EXPECT_FALSE(dog.PingNow(t0 + kEvery - 1ms));  // answered, but not yet due
  EXPECT_TRUE(dog.PingNow(t0 + kEvery));
  // Each ping asks again, and the next one waits for the new answers.
  EXPECT_EQ(dog.Due(), t0 + 2 * kEvery);
  EXPECT_FALSE(dog.PingNow(t0 + 2 * kEvery));
  timer.RunAll();
  engine.RunAll();
  EXPECT_TRUE(dog.PingNow(t0 + 2 * kEvery + 1s));
}

TEST_F(ThreadWatchdogTest, AThreadThatDoesNotAnswerStopsThePingsUntilItAnswersInTimeAgain) {
  // Asked an hour ago, so the answers given now come later than the interval allows.
  const auto now = Clock::now();
  const auto t0 = now - 1h;
  dog.Start(t0);
  timer.RunAll();  // the engine hangs
  for (const auto later : {kEvery, 2 * kEvery, 10 * kEvery}) {
    EXPECT_FALSE(dog.PingNow(t0 + later));
    EXPECT_THAT(dog.Silent(), ElementsAre("upload engine"));
  }
  // A hung thread is not given more and more work while it hangs.
  EXPECT_EQ(engine.Queued(), 1u);
  EXPECT_EQ(timer.Queued(), 0u);

  // It comes back, but its answer is late for the round it was asked in: no ping for that round, and
  // the threads are asked again.
  engine.RunAll();
  EXPECT_THAT(dog.Silent(), IsEmpty());
  EXPECT_FALSE(dog.PingNow(now));
  EXPECT_EQ(timer.Queued(), 1u);
  EXPECT_EQ(engine.Queued(), 1u);
  timer.RunAll();
  engine.RunAll();
  EXPECT_TRUE(dog.PingNow(now + kEvery));
}

}  // namespace
}  // namespace tolv::internal
