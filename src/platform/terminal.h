#pragma once

#include <termios.h>

// Terminal control for reading a secret: echo off while it is typed.
namespace tolv::platform::terminal {

bool IsTerminal(int fd);

// While alive, the terminal on fd does not echo what is typed (the line is still edited and ended by
// Enter, and Ctrl-C still interrupts). The previous settings come back when the object is destroyed,
// and also when SIGINT, SIGQUIT, SIGTERM or SIGHUP ends the process meanwhile: the handler restores the
// terminal and then lets the signal take its default action. Signals that already had a disposition
// other than the default are left alone. One object at a time per process.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // False when fd is no terminal or its settings could not be changed; nothing is restored then.
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

}  // namespace tolv::platform::terminal
