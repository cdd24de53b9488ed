#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace tolv::platform {
namespace {

bool Blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

// SIGUSR1/SIGUSR2 sent to this thread only: other threads of the test process must not see them.
TEST(SignalCatcher, TurnsSignalsIntoDataAndAbsorbsThoseLeftAtStop) {
  ASSERT_FALSE(Blocked(SIGUSR1));
  auto caught = SignalCatcher::New({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(caught.has_value()) << caught.error().message();
  auto& c = **caught;
  EXPECT_TRUE(Blocked(SIGUSR1));
  EXPECT_EQ(c.Take(), std::nullopt);

  pthread_kill(pthread_self(), SIGUSR2);
  EXPECT_EQ(c.Take(), SIGUSR2);
  EXPECT_EQ(c.Take(), std::nullopt);

  // Left pending at Stop: would end the test process with the default action if it were not absorbed.
  pthread_kill(pthread_self(), SIGUSR1);
  c.Stop();
  EXPECT_FALSE(Blocked(SIGUSR1));
  EXPECT_FALSE(Blocked(SIGUSR2));
  EXPECT_EQ(c.Fd(), -1);
  c.Stop();
}

}  // namespace
}  // namespace tolv::platform
