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
  return 0;
}

void CancellationToken::RemoveWakeup(std::uint64_t id) {
  std::lock_guard lock(mu_);
  wakeups_.erase(id);
}

}  // namespace tolv::platform
