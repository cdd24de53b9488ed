#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

namespace tolv::platform {

// A shared flag that tells every task to stop. It can be polled without blocking, and threads that
// sleep in their own wait (poll, curl_multi_poll) register a wake-up that runs once on cancellation.
class CancellationToken {
 public:
  static constexpr std::string_view kReason = "context canceled";

  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Idempotent. The first call runs every registered wake-up on the calling thread.
  void Cancel();

  // Registers a wake-up; when the token is already cancelled it runs at once. Returns an id for
  // RemoveWakeup. Wake-ups must be quick and must not call back into the token.
  std::uint64_t AddWakeup(std::function<void()> wake);
  void RemoveWakeup(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> wakeups_;
};

// Counts running tasks: Add before a task starts, Done when it ends, Wait until the count is zero.
// An Add while the count is above zero extends a running Wait.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits until the count is zero (true) or the deadline has passed (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  int Count();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace tolv::platform
