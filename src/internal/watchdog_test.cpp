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

  // A ping due every 10 min, the threads asked every 20 min; an answer counts for 21 min.
  static constexpr auto kTimeout = 40min;
  static constexpr auto kSlack = 1min;
  FakeClock clock;
  const Clock::time_point t0 = clock.Now();
  ThreadWatchdog dog{kTimeout, kSlack, clock};
  FakeThread timer, engine;
};

TEST_F(ThreadWatchdogTest, PingsEveryQuarterAsksEveryHalfAndCountsAnAnswerForHalfAndTheSlack) {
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
  // The answers of 1 s still count at the next ping: not asked again.
  EXPECT_EQ(timer.Queued(), 0u);
  EXPECT_EQ(engine.Queued(), 0u);
  // This one comes as late as the slack allows: the answers of 1 s still count, but not at the next
  // ping, so the threads are asked again.
  EXPECT_TRUE(dog.PingNow(At(21min)));
  EXPECT_EQ(timer.Queued(), 1u);
  EXPECT_EQ(engine.Queued(), 1u);
  EXPECT_EQ(dog.Due(), t0 + 31min);
  // The timer is held up. Its answer of 1 s no longer counts: no ping, but it is only late, not
  // silent, until its question is older than an answer counts.
  At(21min + 30s);
  engine.RunAll();
  EXPECT_FALSE(dog.PingNow(At(31min)));
  EXPECT_THAT(dog.Silent(clock.Now()), IsEmpty());
  EXPECT_FALSE(dog.PingNow(At(42min)));
  EXPECT_THAT(dog.Silent(clock.Now()), IsEmpty());
  EXPECT_THAT(dog.Silent(At(42min + 1ms)), ElementsAre("timer"));
  // Asked again at 42 min, when the answers of 21 min would not count at the next tick: the engine,
  // not the timer, which still owes its answer.
  EXPECT_EQ(timer.Queued(), 1u);
  EXPECT_EQ(engine.Queued(), 1u);
  // When both have answered the ping goes out at once, not a quarter later.
  At(42min + 30s);
  timer.RunAll();
  engine.RunAll();
  EXPECT_THAT(dog.Silent(clock.Now()), IsEmpty());
  EXPECT_TRUE(dog.PingNow(At(43min)));
  EXPECT_EQ(dog.Due(), t0 + 53min);
}

TEST_F(ThreadWatchdogTest, AThreadThatNeverAnswersEarnsNoPingAndIsNotGivenMoreWork) {
  dog.Start(t0);
  At(1s);
  timer.RunAll();  // the engine hangs from the start
  const Clock::duration looks[] = {10min, 20min, 21min + 1ms, 100min};
  for (const auto later : looks) {
    const auto now = At(later);
    timer.RunAll();
    EXPECT_FALSE(dog.PingNow(now));
    // Silent once its first question is older than an answer counts.
    if (later > kTimeout / 2 + kSlack)
      EXPECT_THAT(dog.Silent(now), ElementsAre("upload engine"));
    else
      EXPECT_THAT(dog.Silent(now), IsEmpty());
  }
  EXPECT_EQ(engine.Queued(), 1u);
  // The timer, which answers, was asked again each time its answer was about to stop counting.
  EXPECT_EQ(timer.Queued(), 1u);
  engine.RunAll();
  timer.RunAll();
  EXPECT_TRUE(dog.PingNow(At(101min)));
}

}  // namespace
}  // namespace tolv::internal
