/*
 * Cancels by setting a flag and running copies of the registered wake-ups, and counts tasks under
 * a mutex with a condition variable. The flag is set under the lock that guards the wake-ups, so
 * one registered during Cancel is either copied there or run by AddWakeup, never lost.
 */
#include "platform/cancel.h"

#include <vector>

namespace tolv::platform {

void CancellationToken::Cancel() {
  std::vector<std::function<void()>> toRun;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, wake] : wakeups_) toRun.push_back(wake);
  }
  // Runs without the lock, so a wake-up does not hold up other threads that use the token.
  for (auto& wake : toRun) wake();
}

std::uint64_t CancellationToken::AddWakeup(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (!IsCancelled()) {
      const std::uint64_t id = nextId_++;
      wakeups_.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  // Ids start at 1, so removing 0 erases nothing.
  return 0;
}

void CancellationToken::RemoveWakeup(std::uint64_t id) {
  std::lock_guard lock(mu_);
  wakeups_.erase(id);
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // Clamped because both waits test for exactly 0 and would not end on a negative count.
  if (count_ <= 0) {
    count_ = 0;
    zero_.notify_all();
  }
}

void WaitGroup::Done() {
  Add(-1);
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return zero_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

int WaitGroup::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tolv::platform
