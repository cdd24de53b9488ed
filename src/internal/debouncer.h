#pragma once

// Debouncer: turns each file's burst of watch events into one handler call once the file has been
// quiet for a delay. Used by the daemon's event loop and by WatchedDirs, which both call Handle.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/timer.h"
#include "platform/watcher.h"

namespace tolv::internal {

// Turns a burst of create and write events for one path into one handler call, made once the path
// has had no such event for `delay`. One restartable timer per path; the callbacks run on the
// debouncer's own timer thread, never on the thread that calls Handle.
class Debouncer {
 public:
  using Handler = std::function<void(const std::string& path)>;

  Debouncer(std::chrono::milliseconds delay, Handler handler, platform::Logger& log,
            platform::Clock& clock = platform::SteadyClock());
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Starts or restarts the path's timer for a create or write event; drops every other event without
  // touching a pending timer. Never waits for a timer or for the handler. begins, when given, runs
  // when the event begins the path's quiet period (no timer for it yet, or only one whose run has
  // begun), before the timer that ends that period is set; the later events of the period skip it.
  // It runs with the table locked, so it must not call back into the debouncer.
  void Handle(const platform::WatchEvent& event, const std::function<void()>& begins = nullptr);

  // Runs fn on the timer thread once the timers due now have fired. Any thread.
  void Post(std::function<void()> fn);

  // Paths with a timer that has not finished firing, for tests.
  std::size_t Entries();

 private:
  void fire(const std::string& path);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<platform::TimerQueue::Timer>> timers_;  // guarded by mu_
  const std::chrono::milliseconds delay_;
  const Handler handler_;
  platform::Logger& log_;
  // Last: its destructor stops the timer thread before the table and the handler go away.
  platform::TimerQueue queue_;
};

// Makes a Debouncer with an empty table. Its timer thread starts here, so the daemon's thread count is
// the same from start-up on, whatever the number of files.
std::unique_ptr<Debouncer> NewDebouncer(std::chrono::milliseconds delay, Debouncer::Handler handler,
                                        platform::Logger& log,
                                        platform::Clock& clock = platform::SteadyClock());

}  // namespace tolv::internal
