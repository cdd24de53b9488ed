#pragma once

// The service manager's notification protocol: readiness, a status line, watchdog pings and the start
// of a stop, each a datagram to the socket the manager names. Spoken here by hand, as the manager
// documents it for daemons that want no client library: a library for two calls would bring its own
// dependencies into a root process. Used by the daemon's health reporting; tests put a recording fake
// in its place or bind the socket themselves.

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

// The notifier this process's environment describes, read once, here, and left as it is:
// NOTIFY_SOCKET names the socket (a path, or a name in the abstract namespace after '@'); WATCHDOG_USEC
// the watchdog's time-out, which is this process's when WATCHDOG_PID is unset or this process's id.
std::unique_ptr<ServiceNotifier> SystemServiceNotifier();

}  // namespace tolv::platform
