#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tolv::platform {

// Restartable one-shot timers served by one thread with a deadline-ordered table, so thousands of
// pending timers cost table entries, not threads. Callbacks run one after another on that thread.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  class Timer;

  // Starts the timer thread.
  TimerQueue();
  // Stops the thread after a callback that is running has returned; pending timers are dropped.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs callback once, delay from now, on the timer thread.
  std::shared_ptr<Timer> Start(Clock::duration delay, std::function<void()> callback);

  // A timer whose run has not begun is moved to delay from now, so it still runs once. A timer whose
  // run has begun (running or finished) is scheduled for one more run delay from now.
  void Restart(const std::shared_ptr<Timer>& timer, Clock::duration delay);

  // Timers waiting to run, for tests.
  std::size_t Pending();

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;  // deadline, then start order

  void schedule(const std::shared_ptr<Timer>& timer, Clock::duration delay);
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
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
