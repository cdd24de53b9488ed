/*
 * Builds notifiers from a prepared environment and checks what reaches a socket bound in the
 * manager's place. The order matters: the variables are read once, when SystemServiceNotifier
 * runs, so Environment has to come before it, and a message sent before the socket is bound is
 * lost. Path names and abstract names go through the same checks, and the watchdog's time-out is
 * tested as a table of variable values.
 */
#include "platform/service_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolv::testing::NotifySocket;
using tolv::testing::TempDir;
using Vars = std::map<std::string, std::string>;

// Sets the service manager's variables for one test and takes them away again.
class Environment {
 public:
  explicit Environment(const Vars& vars) {
    // Cleared first, so a variable that a case leaves out is really unset, even when the test run
    // was itself started by a service manager.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  // A variable that a test sets but that is absent from this list would leak into the tests after
  // it.
  static constexpr const char* kNames[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
};

// Keeps the order of the list, so that ElementsAre also checks which message came first.
std::vector<std::string> Texts(const std::vector<tolv::testing::Notification>& all) {
  std::vector<std::string> out;
  for (const auto& n : all) out.push_back(n.text);
  return out;
}

// A name in the abstract namespace that no other test run uses.
std::string AbstractName(const std::string& what) {
  // The process id keeps runs at the same time apart. An abstract name leaves no file behind and
  // goes away with its socket.
  return "@tolv-test-" + what + "-" + std::to_string(::getpid());
}

class ServiceNotifyTest : public ::testing::Test {
 protected:
  TempDir root;
};

TEST_F(ServiceNotifyTest, SendsEachMessageWholeToTheSocketTheEnvironmentNames) {
  for (const std::string& name : {(root / "notify").string(), AbstractName("whole")}) {
    SCOPED_TRACE(name);
    // Bound before the first Notify, which drops a message that finds no socket.
    NotifySocket manager(name);
    Environment env(Vars{{"NOTIFY_SOCKET", name}});
    auto notifier = SystemServiceNotifier();
    EXPECT_TRUE(notifier->Listening());
    notifier->Notify("READY=1\nSTATUS=Watching: 0 owed");
    notifier->Notify("STOPPING=1");
    // The newline doesn't split the first message: two assignments, one datagram, one element.
    EXPECT_THAT(Texts(manager.ReceivedUntilNow()),
                ElementsAre("READY=1\nSTATUS=Watching: 0 owed", "STOPPING=1"));
    // The environment stays as it was, for whatever this process starts.
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), name.c_str());
  }
}

TEST_F(ServiceNotifyTest, WithoutASocketInTheEnvironmentNothingIsSent) {
  NotifySocket manager((root / "notify").string());
  // The first case has a valid watchdog but no socket, and the time-out is still zero, because the
  // watchdog is only looked at once a socket is named. An empty name counts as none.
  for (const Vars& vars : {Vars{{"WATCHDOG_USEC", "2000000"}}, Vars{{"NOTIFY_SOCKET", ""}}}) {
    Environment env(vars);
    auto notifier = SystemServiceNotifier();
    EXPECT_FALSE(notifier->Listening());
    EXPECT_EQ(notifier->WatchdogTimeout(), 0us);
    notifier->Notify("READY=1");
  }
  EXPECT_THAT(manager.ReceivedUntilNow(), IsEmpty());
}

TEST_F(ServiceNotifyTest, ASocketThatIsNotThereCostsNothingAndOneThatComesLaterIsHeard) {
  const std::string names[] = {(root / "later").string(), AbstractName("later")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Environment env(Vars{{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "30000000"}});
    // Made while nothing is bound. The address comes from the name alone and each message opens a
    // new socket, so this same notifier reaches the manager that appears below.
    auto notifier = SystemServiceNotifier();
    EXPECT_TRUE(notifier->Listening());
    EXPECT_EQ(notifier->WatchdogTimeout(), 30s);
    notifier->Notify("READY=1");  // dropped: no one listens yet
    // A manager that restarted binds its socket again; the next message finds it.
    NotifySocket manager(name);
    notifier->Notify("WATCHDOG=1");
    EXPECT_THAT(Texts(manager.ReceivedUntilNow()), ElementsAre("WATCHDOG=1"));
  }
  // Names of no form a manager uses are listened to by no one.
  for (const std::string& name : {std::string("notify"), std::string("@"), std::string(200, '/')}) {
    // The first name starts with neither '/' nor '@', the second has nothing after the '@', and
    // 200 bytes don't fit in sun_path. Listening only asks for a non-empty name, so it stays true
    // while Notify returns without sending.
    Environment env(Vars{{"NOTIFY_SOCKET", name}});
    auto notifier = SystemServiceNotifier();
    EXPECT_TRUE(notifier->Listening());
    notifier->Notify("READY=1");
  }
}

TEST_F(ServiceNotifyTest, TheWatchdogTimeOutIsTheOneTheManagerAsksOfThisProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getppid());
  // The number must fill the whole value: "2000000us" stops at the 'u', and a minus sign is not
  // accepted for an unsigned number. The largest value does parse, but lies above the signed
  // 64-bit maximum and so gives zero.
  const struct {
    Vars vars;
    std::chrono::microseconds timeout;
  } cases[] = {
      {{}, 0us},
      {{{"WATCHDOG_USEC", "2000000"}}, 2s},
      {{{"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", self}}, 2s},
      {{{"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", other}}, 0us},  // a parent's watchdog
      {{{"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", "0"}}, 0us},
      {{{"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", self + "x"}}, 0us},
      {{{"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", ""}}, 0us},
      {{{"WATCHDOG_USEC", "soon"}}, 0us},
      {{{"WATCHDOG_USEC", "2000000us"}}, 0us},
      {{{"WATCHDOG_USEC", "-2000000"}}, 0us},
      {{{"WATCHDOG_USEC", ""}}, 0us},
      {{{"WATCHDOG_USEC", "0"}}, 0us},
      {{{"WATCHDOG_USEC", "18446744073709551615"}}, 0us},  // infinity
  };
  const std::string socket = (root / "notify").string();
  for (const auto& c : cases) {
    auto vars = c.vars;
    // Without a socket name every case would give zero, whatever its other variables say. Nothing
    // needs to be bound, as no message is sent.
    vars["NOTIFY_SOCKET"] = socket;
    std::string shown;
    for (const auto& [k, v] : c.vars) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    Environment env(vars);
    EXPECT_EQ(SystemServiceNotifier()->WatchdogTimeout(), c.timeout);
  }
}

}  // namespace
}  // namespace tolv::platform
