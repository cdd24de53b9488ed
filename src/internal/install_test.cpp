#include "internal/install.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <tuple>
#include <utility>

namespace tolv::internal {
namespace {

TEST(UnitText, IsTheElevenLineUnitForTheInstalledProgram) {
  const std::string text = UnitText("/usr/local/bin/tolv-connect");
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=tolv-connect File Listener\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/local/bin/tolv-connect daemon\n"
            "Restart=always\n"
            "User=root\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(text.size(), 186u);
}

// The drop-in as systemd reads it: section and key to the values of every assignment, in order.
using Settings = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

Settings parseUnit(const std::string& text) {
  Settings settings;
  std::istringstream in(text);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const std::size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << "not an assignment: " << line;
    if (eq == std::string::npos) continue;
    settings[{section, line.substr(0, eq)}].push_back(line.substr(eq + 1));
  }
  return settings;
}

TEST(DropInText, TellsSystemdHowTheDaemonReportsAndRestarts) {
  const Settings settings = parseUnit(DropInText());
  const std::vector<std::tuple<std::string, std::string, std::string>> wanted = {
      // A start limit would leave a daemon that waits for its configuration stopped for good.
      {"Unit", "StartLimitIntervalSec", "0"},
      {"Service", "Type", "notify"},
      // Only the daemon itself, not a program it starts, may say it is ready or alive.
      {"Service", "NotifyAccess", "main"},
      {"Service", "WatchdogSec", "30"},
      {"Service", "RestartSec", "5"},
  };
  for (const auto& [section, key, value] : wanted) {
    SCOPED_TRACE(section + "." + key);
    auto it = settings.find({section, key});
    ASSERT_NE(it, settings.end());
    EXPECT_EQ(it->second, std::vector<std::string>{value});
  }
}

TEST(DropInText, KeepsWhatTheDaemonNeedsReachable) {
  const Settings settings = parseUnit(DropInText());
  auto values = [&](const std::string& key) {
    auto it = settings.find({"Service", key});
    return it == settings.end() ? std::vector<std::string>{} : it->second;
  };
  // Root's power over other users' files is the one the daemon exists for.
  EXPECT_EQ(values("CapabilityBoundingSet"), std::vector<std::string>{"CAP_DAC_OVERRIDE"});
  // The API over either address family, and systemd's notification socket.
  EXPECT_EQ(values("RestrictAddressFamilies"), std::vector<std::string>{"AF_UNIX AF_INET AF_INET6"});
  // Quarantine and watched directories may be anywhere outside /usr, /boot and /etc: strict would
  // make every one of them read-only.
  EXPECT_EQ(values("ProtectSystem"), std::vector<std::string>{"full"});
  // Each of these hides or freezes a place where an operator may have put a watched directory or
  // the quarantine directory, or cuts the way to the API.
  for (const std::string key :
       {"ProtectHome", "PrivateTmp", "PrivateNetwork", "IPAddressDeny", "PrivateUsers", "ReadOnlyPaths",
        "InaccessiblePaths", "TemporaryFileSystem", "RootDirectory"}) {
    EXPECT_EQ(values(key), std::vector<std::string>{}) << key;
  }
}

TEST(DropInPath, LivesInTheDirectoryNamedAfterTheUnitAndYieldsToTheOperatorsOverride) {
  const std::string unit = "/etc/systemd/system/tolv-connect.service";
  const std::string dir = unit + ".d";
  EXPECT_EQ(DropInDir(unit), dir);
  const std::string path = DropInPath(unit);
  ASSERT_EQ(path.substr(0, dir.size() + 1), dir + "/");
  const std::string name = path.substr(dir.size() + 1);
  EXPECT_TRUE(name.ends_with(".conf")) << name;  // systemd reads no other drop-in
  // "systemctl edit" writes override.conf into the same directory; the later name wins.
  EXPECT_LT(name, "override.conf");
}

}  // namespace
}  // namespace tolv::internal
