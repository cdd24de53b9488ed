#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/fd.h"

namespace tolv::platform {

namespace {

// A whole decimal number and nothing else, as the service manager writes them.
std::optional<std::uint64_t> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// WATCHDOG_USEC when the watchdog is this process's: WATCHDOG_PID unset (the manager started this
// process itself) or this very process; a watchdog meant for a parent shell is not ours.
std::chrono::microseconds watchdogFromEnvironment() {
  const auto usec = decimal(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0 || *usec > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::chrono::microseconds(0);
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    const auto n = decimal(pid);
    if (!n || *n == 0 || *n != static_cast<std::uint64_t>(::getpid())) return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*usec));
}

// The manager's socket: a path when the name starts with '/', a name in the abstract namespace when
// it starts with '@'.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

std::optional<SocketAddress> socketAddress(std::string_view name) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  if (name.starts_with('/')) {
    // The terminating NUL must fit as well.
    if (name.size() >= sizeof a.addr.sun_path) return std::nullopt;
    std::memcpy(a.addr.sun_path, name.data(), name.size());
    a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return a;
  }
  if (name.starts_with('@') && name.size() > 1) {
    // The abstract name is every byte after the leading NUL, with no terminator of its own.
    if (name.size() > sizeof a.addr.sun_path) return std::nullopt;
    std::memcpy(a.addr.sun_path + 1, name.data() + 1, name.size() - 1);
    a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return a;
  }
  return std::nullopt;
}

class SocketNotifier : public ServiceNotifier {
 public:
  SocketNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    listening_ = socket != nullptr && *socket != '\0';
    if (!listening_) return;
    address_ = socketAddress(socket);
    watchdog_ = watchdogFromEnvironment();
  }

  bool Listening() const override { return listening_; }
  std::chrono::microseconds WatchdogTimeout() const override { return watchdog_; }

  // A socket of its own for each message, closed at once: nothing stays open between the few messages
  // a minute, and a manager that restarted is found again.
  void Notify(const std::string& assignments) override {
    if (!address_) return;
    const file::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    [[maybe_unused]] const ssize_t sent =
        ::sendto(fd.get(), assignments.data(), assignments.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_->addr), address_->size);
  }

 private:
  bool listening_ = false;
  std::optional<SocketAddress> address_;  // none when the name is of no form a manager uses
  std::chrono::microseconds watchdog_{0};
};

}  // namespace

std::unique_ptr<ServiceNotifier> SystemServiceNotifier() {
  return std::make_unique<SocketNotifier>();
}

}  // namespace tolv::platform
