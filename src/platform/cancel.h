#pragma once

// The cancellation token: the flag that tells every upload task and request to stop. The daemon cancels
// it on SIGINT or SIGTERM; the uploader and the HTTP engine poll it and register their wake-ups on it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

namespace tolv::platform {

// Polled without blocking; threads that sleep in their own wait (poll, curl_multi_poll) register a
// wake-up that runs once on cancellation.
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

}  // namespace tolv::platform
