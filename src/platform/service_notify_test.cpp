#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Vars = std::map<std::string, std::string>;

// A service manager's socket: bound by the test, read without waiting, since sd_notify has queued
// its datagram by the time it returns.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~Listener() { ::close(fd_); }
  const std::string& Path() const { return path_; }
  std::optional<std::string> Next() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Sets the service manager's variables for one test and takes them away again.
class Environment {
 public:
  explicit Environment(const Vars& vars) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
};

class ServiceNotifyTest : public ::testing::Test {
 protected:
  TempDir root;
  Listener manager{(root / "notify").string()};
};

TEST_F(ServiceNotifyTest, SendsEachMessageWholeToTheSocketTheEnvironmentNames) {
  Environment env(Vars{{"NOTIFY_SOCKET", manager.Path()}});
  auto notifier = SystemServiceNotifier();
  EXPECT_TRUE(notifier->Listening());
  notifier->Notify("READY=1\nSTATUS=Watching: 0 owed");
  notifier->Notify("STOPPING=1");
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Watching: 0 owed");
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(manager.Next(), std::nullopt);
}

TEST_F(ServiceNotifyTest, WithoutASocketInTheEnvironmentNothingIsSent) {
  Environment env(Vars{{"WATCHDOG_USEC", "2000000"}});
  auto notifier = SystemServiceNotifier();
  EXPECT_FALSE(notifier->Listening());
  EXPECT_EQ(notifier->WatchdogTimeout(), 0us);
  notifier->Notify("READY=1");
  EXPECT_EQ(manager.Next(), std::nullopt);
}

TEST_F(ServiceNotifyTest, TheWatchdogTimeOutIsTheOneTheManagerAsksOfThisProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getppid());
  const struct {
    Vars vars;
    std::chrono::microseconds timeout;
  } cases[] = {
      {{}, 0us},
      {{{"WATCHDOG_USEC", "2000000"}}, 2s},
      {{{"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", self}}, 2s},
      {{{"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", other}}, 0us},  // a parent's watchdog
      {{{"WATCHDOG_USEC", "soon"}}, 0us},
      {{{"WATCHDOG_USEC", "0"}}, 0us},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    vars["NOTIFY_SOCKET"] = manager.Path();
    std::string shown;
    for (const auto& [k, v] : c.vars) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    Environment env(vars);
    EXPECT_EQ(SystemServiceNotifier()->WatchdogTimeout(), c.timeout);
  }
}

}  // namespace
}  // namespace tolv::platform
