#include "platform/signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace tolv::platform {

Result<std::unique_ptr<SignalCatcher>> SignalCatcher::New(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return std::unexpected(Error("pthread_sigmask: " + ErrnoText(err)));
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return std::unexpected(Error("signalfd: " + ErrnoText(err)));
  }
  return std::unique_ptr<SignalCatcher>(new SignalCatcher(fd, set));
}

SignalCatcher::~SignalCatcher() {
  Stop();
}

std::optional<int> SignalCatcher::Take() {
  if (fd_ < 0) return std::nullopt;
  signalfd_siginfo info;
  ssize_t n;
  do {
    n = ::read(fd_, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

void SignalCatcher::Stop() {
  if (fd_ < 0) return;
  // A signal still pending when the mask is lifted would be delivered at once and end the process:
  // those that came before Stop belong to the catcher and are absorbed.
  while (Take()) {
  }
  ::close(fd_);
  fd_ = -1;
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

}  // namespace tolv::platform
