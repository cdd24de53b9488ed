#include "internal/watchdog.h"

namespace tolv::internal {

ThreadWatchdog::ThreadWatchdog(Clock::duration timeout, platform::Clock& clock)
    : every_(timeout / 4), within_(timeout / 2), clock_(clock) {}

void ThreadWatchdog::Watch(std::string name, Post post) {
  threads_.push_back({std::move(name), std::move(post), nullptr});
}

void ThreadWatchdog::Start(Clock::time_point now) {
  lastPing_ = now;
  for (auto& t : threads_) ask(t);
}

void ThreadWatchdog::ask(Thread& t) {
  t.answeredAt = std::make_shared<std::atomic<Clock::rep>>(kNotYet);
  t.post([at = t.answeredAt, &clock = clock_] { at->store(clock.Now().time_since_epoch().count()); });
}

ThreadWatchdog::Clock::time_point ThreadWatchdog::latestAnswer(const Thread& t) {
  const Clock::rep at = t.answeredAt ? t.answeredAt->load() : kNotYet;
  return at == kNotYet ? t.lastAnswer : Clock::time_point(Clock::duration(at));
}

bool ThreadWatchdog::PingNow(Clock::time_point now) {
  if (now < Due()) return false;
  bool earned = true;
  for (auto& t : threads_) {
    // Asked again only once answered: a hung thread is not given more and more work.
    if (const Clock::rep at = t.answeredAt->load(); at != kNotYet) {
      t.lastAnswer = Clock::time_point(Clock::duration(at));
      ask(t);
    }
    if (t.lastAnswer == Clock::time_point::min() || now - t.lastAnswer > within_) earned = false;
  }
  if (earned) lastPing_ = now;
  return earned;
}

std::vector<std::string> ThreadWatchdog::Silent(Clock::time_point now) const {
  std::vector<std::string> silent;
  for (const auto& t : threads_) {
    const auto at = latestAnswer(t);
    if (at == Clock::time_point::min() || now - at > within_) silent.push_back(t.name);
  }
  return silent;
}

}  // namespace tolv::internal
