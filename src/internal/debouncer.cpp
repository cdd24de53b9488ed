#include "internal/debouncer.h"

namespace tolv::internal {

using platform::Op;
using platform::TimerQueue;

Debouncer::Debouncer(std::chrono::milliseconds delay, Handler handler, platform::Logger& log,
                     platform::Clock& clock)
    : delay_(delay), handler_(std::move(handler)), log_(log), queue_(clock) {}

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::milliseconds delay, Debouncer::Handler handler,
                                        platform::Logger& log, platform::Clock& clock) {
  return std::make_unique<Debouncer>(delay, std::move(handler), log, clock);
}

void Debouncer::Handle(const platform::WatchEvent& event, const std::function<void()>& begins) {
  if (!event.ops.Has(Op::Write) && !event.ops.Has(Op::Create)) return;
  std::lock_guard lock(mu_);
  auto it = timers_.find(event.path);
  if (it != timers_.end()) {
    // A timer whose run has begun may already have handed the file on: this event begins the next
    // quiet period, which the restarted timer ends.
    if (begins && !queue_.Scheduled(*it->second)) begins();
    queue_.Restart(it->second, delay_);
    log_.Debug("Debouncer: reset timer", {{"file", event.path}});
    return;
  }
  log_.Debug("Debouncer: new timer", {{"file", event.path}});
  if (begins) begins();
  timers_.emplace(event.path, queue_.Start(delay_, [this, path = event.path] { fire(path); }));
}

void Debouncer::fire(const std::string& path) {
  log_.Info("Debouncer: event triggered", {{"file", path}});
  handler_(path);
  std::lock_guard lock(mu_);
  // An event since this run began restarted the timer: its next run is the one that ends the path's
  // quiet period, so the entry stays for it. Taking it away would leave that run without an entry,
  // the next event would start a second timer beside it, and the first of the two to fire would take
  // the other's entry: a chain of handler calls while the file is still being written.
  auto it = timers_.find(path);
  if (it != timers_.end() && !queue_.Scheduled(*it->second)) timers_.erase(it);
}

void Debouncer::Post(std::function<void()> fn) {
  queue_.Start(platform::Clock::Duration::zero(), std::move(fn));
}

std::size_t Debouncer::Entries() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace tolv::internal
