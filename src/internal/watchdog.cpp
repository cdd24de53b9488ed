#include "internal/watchdog.h"

namespace tolv::internal {

ThreadWatchdog::ThreadWatchdog(Clock::duration every) : every_(every) {}

void ThreadWatchdog::Watch(std::string name, Post post) {
  threads_.push_back({std::move(name), std::move(post), nullptr});
}

void ThreadWatchdog::Start(Clock::time_point now) {
  ask(now);
}

void ThreadWatchdog::ask(Clock::time_point now) {
  asked_ = now;
  for (auto& t : threads_) {
    t.answeredAt = std::make_shared<std::atomic<Clock::rep>>(kNotYet);
    t.post([at = t.answeredAt] { at->store(Clock::now().time_since_epoch().count()); });
  }
}

bool ThreadWatchdog::PingNow(Clock::time_point now) {
  if (now < Due()) return false;
  bool prompt = true;
  for (const auto& t : threads_) {
    const Clock::rep at = t.answeredAt->load();
    if (at == kNotYet) return false;
    if (Clock::time_point(Clock::duration(at)) > Due()) prompt = false;
  }
  ask(now);
  return prompt;
}

std::vector<std::string> ThreadWatchdog::Silent() const {
  std::vector<std::string> silent;
  for (const auto& t : threads_)
    if (t.answeredAt && t.answeredAt->load() == kNotYet) silent.push_back(t.name);
  return silent;
}

}  // namespace tolv::internal
