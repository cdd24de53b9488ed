#pragma once

// The service manager's notification protocol (sd_notify): readiness, a status line, watchdog pings
// and the start of a stop. Used by the daemon's health reporting; tests put a recording fake in its
// place or bind the socket themselves.

#include <chrono>
#include <memory>
#include <string>

namespace tolv::platform {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;

  // Whether a service manager listens for this process's notifications.
  virtual bool Listening() const = 0;

  // How long the manager waits for a watchdog ping before it deems the process hung; zero when it
  // asks for none (or asks another process).
  virtual std::chrono::microseconds WatchdogTimeout() const = 0;

  // Sends newline-separated "NAME=value" assignments as one message. Without a listener nothing is
  // sent; a send that fails is dropped: the daemon never depends on being heard.
  virtual void Notify(const std::string& assignments) = 0;
};

// The notifier this process's environment describes (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID),
// read once, here, through libsystemd.
std::unique_ptr<ServiceNotifier> SystemServiceNotifier();

}  // namespace tolv::platform
