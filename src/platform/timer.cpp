/*
 * Keeps pending timers in a map ordered by deadline and then by start number, while one thread
 * sleeps until the first deadline and runs that callback with the mutex released. Start and
 * Restart both go through schedule, which replaces the timer's entry and wakes the thread when
 * that timer is now the earliest. The mutex guards the map, the stop flag and each timer's key and
 * scheduled state.
 */
#include "platform/timer.h"

namespace tolv::platform {

TimerQueue::TimerQueue(Clock& clock) : clock_(clock), thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  Stop();
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<TimerQueue::Timer> TimerQueue::Start(Clock::Duration delay, std::function<void()> callback) {
  auto timer = std::make_shared<Timer>(std::move(callback));
  schedule(timer, delay);
  return timer;
}

void TimerQueue::Restart(const std::shared_ptr<Timer>& timer, Clock::Duration delay) {
  schedule(timer, delay);
}

bool TimerQueue::Scheduled(const Timer& timer) {
  std::lock_guard lock(mu_);
  return timer.scheduled_;
}

std::size_t TimerQueue::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TimerQueue::schedule(const std::shared_ptr<Timer>& timer, Clock::Duration delay) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // The old entry has to go before key_ is overwritten, because key_ is what finds it; left
    // behind, it would run the timer a second time.
    if (timer->scheduled_) queue_.erase(timer->key_);
    timer->key_ = {clock_.Now() + delay, nextSeq_++};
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
      clock_.WaitUntil(changed_, lock, Clock::kNever);
      continue;
    }
    auto first = queue_.begin();
    // A copy: a restart may erase the entry while this thread waits.
    const Clock::TimePoint deadline = first->first.first;
    if (clock_.Now() < deadline) {
      clock_.WaitUntil(changed_, lock, deadline);
      continue;
    }
    std::shared_ptr<Timer> due = std::move(first->second);
    queue_.erase(first);
    // Cleared before the callback starts, so a Restart from inside it adds a new entry and does
    // not look for the one just erased.
    due->scheduled_ = false;
    lock.unlock();
    due->callback_();
    lock.lock();
  }
}

}  // namespace tolv::platform
