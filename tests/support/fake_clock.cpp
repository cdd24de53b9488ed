#include "support/fake_clock.h"

#include <algorithm>

namespace tolv::testing {

namespace {

// The caller's lock and the clock's own, let go and taken again together by the wait.
class BothLocks {
 public:
  BothLocks(std::unique_lock<std::mutex>& caller, std::unique_lock<std::mutex>& clock)
      : caller_(caller), clock_(clock) {}
  void lock() { std::lock(caller_, clock_); }
  void unlock() {
    clock_.unlock();
    caller_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& caller_;
  std::unique_lock<std::mutex>& clock_;
};

}  // namespace

FakeClock::FakeClock() : now_(TimePoint(std::chrono::hours(1000))) {}

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline) {
  std::unique_lock own(mu_);
  if (now_ >= deadline) return;
  Sleeper me{&cv, deadline};
  sleepers_.push_back(&me);
  changed_.notify_all();
  // The clock's lock is held from the check above until the wait has begun, so an Advance in between
  // cannot pass unseen; the caller's lock, as in any wait, until then too.
  BothLocks both(lock, own);
  cv.wait(both);
  std::erase(sleepers_, &me);
  changed_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  for (Sleeper* s : sleepers_)
    if (s->deadline <= now_) s->cv->notify_all();
}

bool FakeClock::WaitForSleeper(TimePoint deadline, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](Sleeper* s) { return s->deadline == deadline; });
  });
}

bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                  [&](Sleeper* s) { return s->deadline > now_; })) >= n;
  });
}

std::optional<FakeClock::TimePoint> FakeClock::WaitForDeadlineBefore(TimePoint limit,
                                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<TimePoint> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const Sleeper* s : sleepers_)
      if (s->deadline > now_ && s->deadline < limit && (!found || s->deadline < *found)) found = s->deadline;
    return found.has_value();
  });
  return found;
}

std::vector<FakeClock::TimePoint> FakeClock::Deadlines() const {
  std::lock_guard lock(mu_);
  std::vector<TimePoint> out;
  for (const Sleeper* s : sleepers_) out.push_back(s->deadline);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolv::testing
