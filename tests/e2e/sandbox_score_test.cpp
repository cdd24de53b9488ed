#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace tolv::testing {
namespace {

const std::string kUnitDir = "etc/systemd/system";
const std::string kUnitFile = kUnitDir + "/tolv-connect.service";
const std::string kDropInDir = kUnitFile + ".d";
// systemd-analyze's exposure scale runs from 0 (locked down) to 10; its own label for 2.5 and below
// is at worst "OK".
constexpr double kMostExposure = 2.5;

std::optional<std::string> findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

struct Score {
  double exposure = -1;
  std::string out;
  std::string err;
};

// What systemd-analyze says of the unit and its drop-ins under root, read offline from the files
// alone: no service manager is asked.
Score securityScore(const std::string& analyze, const std::filesystem::path& root) {
  ProcessResult r = RunProcess({analyze, "security", "--offline=true", "--root=" + root.string(),
                                "--no-pager", "tolv-connect.service"});
  Score score{-1, r.out, r.err};
  std::smatch m;
  static const std::regex kOverall(R"(Overall exposure level for tolv-connect\.service: ([0-9]+\.[0-9]+))");
  if (std::regex_search(r.out, m, kOverall)) score.exposure = std::stod(m[1].str());
  return score;
}

// The unit and drop-in exactly as `install` writes them; only the program path of the test build,
// which is relative so the test can run it in a temporary root, is made the absolute path systemd
// requires.
void installInto(const TempDir& root) {
  std::filesystem::create_directories(root / kUnitDir);
  TempDir bin;
  StandIns programs(bin.path());
  programs.Add("systemctl", "exit 0");
  RunOptions opts;
  opts.cwd = root.str();
  opts.env["PATH"] = programs.dir();
  ProcessResult r = RunProcess({TOLV_TEST_BINARY, "install"}, opts);
  ASSERT_EQ(r.out, "Setting up systemd service...\nService installed and started successfully.\n");

  std::string unit = ReadFile(root / kUnitFile);
  const std::string relative = "ExecStart=usr/local/bin/tolv-connect";
  const std::size_t at = unit.find(relative);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, relative.size(), "ExecStart=/usr/local/bin/tolv-connect");
  WriteFile(root / kUnitFile, unit);
}

TEST(SandboxScore, TheInstalledDropInBringsTheServiceToLowExposure) {
  const std::optional<std::string> analyze = findInPath("systemd-analyze");
  if (!analyze)
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): cannot score the sandbox";

  TempDir root;
  ASSERT_NO_FATAL_FAILURE(installInto(root));
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(root / kDropInDir),
                          std::filesystem::directory_iterator()),
            1);

  const Score sandboxed = securityScore(*analyze, root.path());
  ASSERT_GE(sandboxed.exposure, 0) << sandboxed.out << sandboxed.err;
  EXPECT_LE(sandboxed.exposure, kMostExposure) << sandboxed.out;
  // A setting systemd does not know or cannot parse is skipped with a warning, and the sandbox has a
  // hole the score may not show.
  EXPECT_EQ(sandboxed.err.find(".conf:"), std::string::npos) << sandboxed.err;

  // The same measure without the drop-in: the score above is the drop-in's doing, not a unit that
  // failed to load or a scale that changed.
  std::filesystem::remove_all(root / kDropInDir);
  const Score bare = securityScore(*analyze, root.path());
  EXPECT_GT(bare.exposure, 9.0) << bare.out << bare.err;
}

}  // namespace
}  // namespace tolv::testing
