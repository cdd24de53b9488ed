#include "platform/terminal.h"

#include <unistd.h>

#include <array>
#include <csignal>

namespace tolv::platform::terminal {

namespace {

constexpr std::array<int, 4> kSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// What the signal handler needs: it may only touch plain data. Set before the handlers are installed
// and cleared after they are removed, so the handler always sees a complete copy.
int gFd = -1;
termios gSaved{};
std::array<bool, kSignals.size()> gInstalled{};

extern "C" void restoreAndReraise(int sig) {
  ::tcsetattr(gFd, TCSANOW, &gSaved);
  std::signal(sig, SIG_DFL);
  // Blocked while this handler runs; delivered with the default action as soon as it returns.
  ::raise(sig);
}

void installHandlers() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction old {};
    gInstalled[i] = false;
    if (::sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    gInstalled[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

void removeHandlers() {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (gInstalled[i]) std::signal(kSignals[i], SIG_DFL);
}

}  // namespace

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  gFd = fd_;
  gSaved = saved_;
  installHandlers();
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // TCSANOW, not TCSAFLUSH: a key typed (or pasted) ahead of the prompt must not be thrown away.
  if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
    removeHandlers();
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  removeHandlers();
}

}  // namespace tolv::platform::terminal
