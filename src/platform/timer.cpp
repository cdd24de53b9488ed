#include "platform/timer.h"

namespace tolv::platform {

TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::shared_ptr<TimerQueue::Timer> TimerQueue::Start(Clock::duration delay, std::function<void()> callback) {
  auto timer = std::make_shared<Timer>(std::move(callback));
  schedule(timer, delay);
  return timer;
}

void TimerQueue::Restart(const std::shared_ptr<Timer>& timer, Clock::duration delay) {
  schedule(timer, delay);
}

std::size_t TimerQueue::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TimerQueue::schedule(const std::shared_ptr<Timer>& timer, Clock::duration delay) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (timer->scheduled_) queue_.erase(timer->key_);
    timer->key_ = {Clock::now() + delay, nextSeq_++};
    timer->scheduled_ = true;
    queue_.emplace(timer->key_, timer);
    // Only a new earliest deadline changes how long the thread must sleep.
    wake = queue_.begin()->second == timer;
  }
  if (wake) changed_.notify_one();
}

void TimerQueue::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: a restart may erase the entry while this thread waits.
    const Clock::time_point deadline = first->first.first;
    if (Clock::now() < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    std::shared_ptr<Timer> due = std::move(first->second);
    queue_.erase(first);
    due->scheduled_ = false;
    lock.unlock();
    due->callback_();
    lock.lock();
  }
}

}  // namespace tolv::platform
