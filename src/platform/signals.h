#pragma once

#include <csignal>
#include <initializer_list>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace tolv::platform {

// Takes signals off their default action and turns them into readable data on a descriptor, so the
// event loop can poll for them next to its other sources. The signals are blocked on the calling
// thread; threads started afterwards inherit the mask, so only the descriptor ever sees them. Create
// it before any other thread starts.
class SignalCatcher {
 public:
  static Result<std::unique_ptr<SignalCatcher>> New(std::initializer_list<int> signals);

  // Stops catching (see Stop).
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // The descriptor to poll for readability; -1 after Stop.
  int Fd() const { return fd_; }

  // The next caught signal, or nullopt when none is waiting. Never blocks.
  std::optional<int> Take();

  // Discards the signals that are waiting, then restores the calling thread's mask, so a signal that
  // comes later takes its default action. Call it on the thread that created the catcher. Idempotent.
  void Stop();

 private:
  SignalCatcher(int fd, const sigset_t& set) : fd_(fd), set_(set) {}

  int fd_ = -1;
  sigset_t set_;
};

}  // namespace tolv::platform
