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

  // timeout: how long the service manager waits for a ping. A ping is due every quarter of it, but
  // the threads are asked only at every other ping, about every half of it: each question wakes every
  // thread, and an idle daemon should sleep. An answer counts for half the time-out plus slack: the
  // caller's tick, how often it looks while a ping is withheld, and more than its looks ever come
  // late, so a look that comes a little late still counts the answer asked for two pings before. A thread
  // held up for less than that costs no ping: a ping it holds up goes out as soon as it answers, well before
  // the manager gives up. A thread silent since its last answer gets no ping after half the time-out plus
  // slack, so one that hangs is restarted within one and a half time-outs and slack of its last answer. The
  // threads stamp their answers on clock.
  ThreadWatchdog(Clock::duration timeout, Clock::duration slack, platform::Clock& clock);

  // Adds a thread to ask; name is for records.
  void Watch(std::string name, Post post);

  // Asks every thread; the first ping is due a quarter of the time-out from now.
  void Start(Clock::time_point now);

  // True when a ping should go out now: one is due, and every thread's latest answer still counts.
  // When the answers to the last question would no longer count at the next look (the next ping, or
  // the next tick while a ping is withheld), each thread that has answered is asked again, whether or
  // not a ping goes out; one that has not answered yet is waited for, not asked twice. Nothing
  // happens before Due.
  bool PingNow(Clock::time_point now);

  // When PingNow can next say yes: a quarter of the time-out after the last ping.
  Clock::time_point Due() const { return lastPing_ + every_; }

  // The threads that do not answer: each has left a question unanswered for longer than an answer
  // counts, so it holds up every ping until it does. One that is late but answers within that time is
  // not among them, though it may hold up a ping for a while.
  std::vector<std::string> Silent(Clock::time_point now) const;

 private:
  struct Thread {
    std::string name;
    Post post;
    // When the no-op of the question asked last ran (the clock's ticks); kNotYet until then. A new one
    // per question, so an answer to an earlier question never counts for a later one.
    std::shared_ptr<std::atomic<Clock::rep>> answeredAt;
    Clock::time_point askedAt{};                              // that question
    Clock::time_point lastAnswer = Clock::time_point::min();  // the latest seen at a look
  };
  static constexpr Clock::rep kNotYet = Clock::time_point::min().time_since_epoch().count();

  void ask(Thread& t, Clock::time_point now);

  const Clock::duration every_;
  const Clock::duration slack_;
  const Clock::duration counts_;  // how long an answer counts
  platform::Clock& clock_;
  std::vector<Thread> threads_;
  Clock::time_point lastPing_{};
  Clock::time_point lastAsked_{};
};

}  // namespace tolv::internal
