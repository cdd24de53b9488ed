#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace tolv::platform {

namespace {

class SystemdNotifier : public ServiceNotifier {
 public:
  SystemdNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    listening_ = socket != nullptr && *socket != '\0';
    std::uint64_t usec = 0;
    // Checks WATCHDOG_PID too: a watchdog meant for a parent shell is not this process's.
    if (listening_ && sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  }

  bool Listening() const override { return listening_; }
  std::chrono::microseconds WatchdogTimeout() const override { return watchdog_; }

  void Notify(const std::string& assignments) override {
    if (listening_) sd_notify(0, assignments.c_str());
  }

 private:
  bool listening_ = false;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace

std::unique_ptr<ServiceNotifier> SystemServiceNotifier() {
  return std::make_unique<SystemdNotifier>();
}

}  // namespace tolv::platform
