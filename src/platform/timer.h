#pragma once

// TimerQueue: restartable one-shot timers served by one thread. Used by the debouncer (a timer per
// path) and the uploader (its back-off sleeps).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace tolv::platform {

// One thread with a deadline-ordered table, so thousands of pending timers cost table entries, not
// threads. Callbacks run one after another on that thread. With nothing pending the thread sleeps
// until a timer is started.
class TimerQueue {
 public:
  class Timer;

  explicit TimerQueue(Clock& clock = SteadyClock());
  // Stops the thread after a callback that is running has returned; pending timers are dropped.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Stops the thread as the destructor does, while the queue stays usable: timers started later are
  // kept and never run. For an owner whose other threads may still start timers until they stop.
  // Not from a callback.
  void Stop();

  // Runs callback once, delay from now, on the timer thread.
  std::shared_ptr<Timer> Start(Clock::Duration delay, std::function<void()> callback);

  // A timer whose run has not begun is moved to delay from now, so it still runs once. A timer whose
  // run has begun (running or finished) is scheduled for one more run delay from now.
  void Restart(const std::shared_ptr<Timer>& timer, Clock::Duration delay);

  // True while the timer has a run that has not begun.
  bool Scheduled(const Timer& timer);

  // Timers waiting to run, for tests.
  std::size_t Pending();

 private:
  using Key = std::pair<Clock::TimePoint, std::uint64_t>;  // deadline, then start order

  void schedule(const std::shared_ptr<Timer>& timer, Clock::Duration delay);
  void run();

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<Key, std::shared_ptr<Timer>> queue_;
  std::uint64_t nextSeq_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after every other member is ready
};

class TimerQueue::Timer {
 public:
  explicit Timer(std::function<void()> callback) : callback_(std::move(callback)) {}

 private:
  friend class TimerQueue;
  const std::function<void()> callback_;
  bool scheduled_ = false;  // guarded by the queue's mutex
  Key key_{};               // valid while scheduled_
};

}  // namespace tolv::platform
