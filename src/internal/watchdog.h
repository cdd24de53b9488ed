#pragma once

// Proof, before every watchdog ping, that each of the daemon's own threads still does its work: a
// no-op posted to each must have run recently. A process whose event loop or engine hangs must look
// hung to the service manager, not alive; one whose thread was held up once, and has come back, must
// not. Used by the daemon's health reporting on the event loop's thread; that thread answers by asking.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace tolv::internal {

class ThreadWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands fn to one thread, to run there in turn with that thread's other work.
  using Post = std::function<void(std::function<void()>)>;

  // timeout: how long the service manager waits for a ping. A ping is due every quarter of it, and
  // earned while every thread has run a no-op within the last half of it: a thread held up for less
  // than that costs no ping, and a ping withheld goes out as soon as the thread answers, well before
  // the manager gives up. A thread silent for half the time-out stops the pings, so one that hangs is
  // restarted within one and a half time-outs. The threads stamp their answers on clock.
  ThreadWatchdog(Clock::duration timeout, platform::Clock& clock);

  // Adds a thread to ask; name is for records.
  void Watch(std::string name, Post post);

  // Asks every thread; the first ping is due a quarter of the time-out from now.
  void Start(Clock::time_point now);

  // True when a ping should go out now: one is due, and every thread ran a no-op within half the
  // time-out before now. Each thread that has answered is asked again, whether or not a ping goes out;
  // one that has not answered yet is waited for, not asked twice. Nothing happens before Due.
  bool PingNow(Clock::time_point now);

  // When PingNow can next say yes: a quarter of the time-out after the last ping.
  Clock::time_point Due() const { return lastPing_ + every_; }

  // The threads that hold up a ping at now: none of their no-ops ran within half the time-out.
  std::vector<std::string> Silent(Clock::time_point now) const;

 private:
  struct Thread {
    std::string name;
    Post post;
    // When the no-op of the question asked last ran (the clock's ticks); kNotYet until then. A new one
    // per question, so an answer to an earlier question never counts for a later one.
    std::shared_ptr<std::atomic<Clock::rep>> answeredAt;
    Clock::time_point lastAnswer = Clock::time_point::min();  // of the questions before that one
  };
  static constexpr Clock::rep kNotYet = Clock::time_point::min().time_since_epoch().count();

  void ask(Thread& t);
  // When t last ran a no-op; Clock::time_point::min() when never.
  static Clock::time_point latestAnswer(const Thread& t);

  const Clock::duration every_;
  const Clock::duration within_;
  platform::Clock& clock_;
  std::vector<Thread> threads_;
  Clock::time_point lastPing_{};
};

}  // namespace tolv::internal
