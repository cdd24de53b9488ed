/*
 * Keeps the task count under a mutex and wakes the waiting threads when it reaches zero; Done is
 * an Add of -1, and a sum below zero is stored as zero.
 */
#include "platform/wait_group.h"

namespace tolv::platform {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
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
