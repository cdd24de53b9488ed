#include "internal/watchdog.h"

namespace tolv::internal {

ThreadWatchdog::ThreadWatchdog(Clock::duration timeout, Clock::duration slack, platform::Clock& clock)
    : every_(timeout / 4), slack_(slack), counts_(timeout / 2 + slack), clock_(clock) {}

void ThreadWatchdog::Watch(std::string name, Post post) {
  threads_.push_back({std::move(name), std::move(post), nullptr});
}

void ThreadWatchdog::Start(Clock::time_point now) {
  lastPing_ = now;
  lastAsked_ = now;
  for (auto& t : threads_) ask(t, now);
}

void ThreadWatchdog::ask(Thread& t, Clock::time_point now) {
  t.answeredAt = std::make_shared<std::atomic<Clock::rep>>(kNotYet);
  t.askedAt = now;
  t.post([at = t.answeredAt, &clock = clock_] { at->store(clock.Now().time_since_epoch().count()); });
}

bool ThreadWatchdog::PingNow(Clock::time_point now) {
  if (now < Due()) return false;
  bool earned = true;
  for (auto& t : threads_) {
    if (const Clock::rep at = t.answeredAt->load(); at != kNotYet)
      t.lastAnswer = Clock::time_point(Clock::duration(at));
    if (t.lastAnswer == Clock::time_point::min() || now - t.lastAnswer > counts_) earned = false;
  }
  if (earned) lastPing_ = now;
  // The next look comes a quarter on after a ping, a tick on while one is withheld. Asked only when
  // the answers to the last question would no longer count then, the threads wake at every other ping.
  const Clock::time_point nextLook = now + (earned ? every_ : slack_);
  if (nextLook - lastAsked_ > counts_) {
    lastAsked_ = now;
    // Asked again only once answered: a hung thread is not given more and more work.
    for (auto& t : threads_)
      if (t.answeredAt->load() != kNotYet) ask(t, now);
  }
  return earned;
}

std::vector<std::string> ThreadWatchdog::Silent(Clock::time_point now) const {
  std::vector<std::string> silent;
  for (const auto& t : threads_)
    if (t.answeredAt && t.answeredAt->load() == kNotYet && now - t.askedAt > counts_)
      silent.push_back(t.name);
  return silent;
}

}  // namespace tolv::internal
