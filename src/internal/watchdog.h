#pragma once

// Proof, before every watchdog ping, that each of the daemon's own threads still does its work: a
// no-op posted to each must have run, within the ping interval, since the last ping. A process whose
// event loop or engine hangs must look hung to the service manager, not alive. Used by the daemon's
// health reporting on the event loop's thread; that thread answers by asking.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolv::internal {

class ThreadWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands fn to one thread, to run there in turn with that thread's other work.
  using Post = std::function<void(std::function<void()>)>;

  // every: how often a ping is due, and how long each thread has to run its no-op.
  explicit ThreadWatchdog(Clock::duration every);

  // Adds a thread to ask; name is for records.
  void Watch(std::string name, Post post);

  // Asks every thread; the first ping is due `every` from now.
  void Start(Clock::time_point now);

  // True when a ping should go out now: it is due and every thread ran the last no-op it was given
  // within `every`. The threads are then asked again. A thread that answered, but late, is asked
  // again with no ping; one that has not answered yet is waited for, not asked twice.
  bool PingNow(Clock::time_point now);

  // When PingNow can next say yes.
  Clock::time_point Due() const { return asked_ + every_; }

  // The threads that have not run their last no-op yet.
  std::vector<std::string> Silent() const;

 private:
  struct Thread {
    std::string name;
    Post post;
    // When the no-op ran (steady clock ticks); kNotYet until then. A new one per question, so an
    // answer to an earlier question never counts for a later one.
    std::shared_ptr<std::atomic<Clock::rep>> answeredAt;
  };
  static constexpr Clock::rep kNotYet = -1;

  void ask(Clock::time_point now);

  const Clock::duration every_;
  std::vector<Thread> threads_;
  Clock::time_point asked_{};
};

}  // namespace tolv::internal
