#include "internal/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "support/fake_clock.h"

namespace tolv::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolv::testing::FakeClock;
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

  // Moves the clock to t0 + d; the threads' answers are stamped with it.
  Clock::time_point At(Clock::duration d) {
    clock.Advance(t0 + d - clock.Now());
    return clock.Now();
  }

  // A ping due every 10 min; each thread must have answered within the last 20 min.
  static constexpr auto kTimeout = 40min;
  FakeClock clock;
  const Clock::time_point t0 = clock.Now();
  ThreadWatchdog dog{kTimeout, clock};
  FakeThread timer, engine;
};

TEST_F(ThreadWatchdogTest, PingsEveryQuarterWhileEveryThreadAnsweredWithinHalfTheTimeOut) {
  dog.Start(t0);
  EXPECT_EQ(timer.Queued(), 1u);
  EXPECT_EQ(engine.Queued(), 1u);
  EXPECT_EQ(dog.Due(), t0 + 10min);
  At(1s);
  timer.RunAll();
  engine.RunAll();
  EXPECT_FALSE(dog.PingNow(At(10min - 1ms)));  // answered, but not yet due
  EXPECT_TRUE(dog.PingNow(At(10min)));
  EXPECT_EQ(dog.Due(), t0 + 20min);
  // Each ping asks again; an answer still to come does not hold up the next ping while the one before
  // it is recent enough.
  EXPECT_EQ(timer.Queued(), 1u);
  EXPECT_EQ(engine.Queued(), 1u);
  engine.RunAll();
  EXPECT_TRUE(dog.PingNow(At(20min)));
  EXPECT_THAT(dog.Silent(clock.Now()), IsEmpty());
  // The timer's last answer is now older than half the time-out: no ping, until it answers; then the
  // ping goes out at once, not a quarter later.
  engine.RunAll();
  EXPECT_FALSE(dog.PingNow(At(30min)));
  EXPECT_THAT(dog.Silent(clock.Now()), ElementsAre("timer"));
  EXPECT_FALSE(dog.PingNow(At(31min)));
  At(31min + 30s);
  timer.RunAll();
  EXPECT_THAT(dog.Silent(clock.Now()), IsEmpty());
  EXPECT_TRUE(dog.PingNow(At(32min)));
  EXPECT_EQ(dog.Due(), t0 + 42min);
}

TEST_F(ThreadWatchdogTest, AThreadThatNeverAnswersEarnsNoPingAndIsNotGivenMoreWork) {
  dog.Start(t0);
  At(1s);
  timer.RunAll();  // the engine hangs from the start
  for (const auto later : {10min, 20min, 100min}) {
    const auto now = At(later);
    timer.RunAll();
    EXPECT_FALSE(dog.PingNow(now));
    EXPECT_THAT(dog.Silent(now), ElementsAre("upload engine"));
  }
  EXPECT_EQ(engine.Queued(), 1u);
  // The timer, which answers, was asked again at each look.
  EXPECT_EQ(timer.Queued(), 1u);
  engine.RunAll();
  EXPECT_TRUE(dog.PingNow(At(101min)));
}

}  // namespace
}  // namespace tolv::internal
