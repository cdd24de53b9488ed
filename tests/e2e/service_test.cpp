#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace tolv::testing {
namespace {

using namespace std::chrono_literals;

// No leading slash: the tests join these paths to root_, and the program resolves the same paths
// against its working directory.
const std::string kUnitFile = "etc/systemd/system/tolv-connect.service";
const std::string kDropInDir = "etc/systemd/system/tolv-connect.service.d";
const std::string kDropInFile = kDropInDir + "/10-tolv-connect.conf";
const std::string kUnitText =
    "[Unit]\n"
    "Description=tolv-connect File Listener\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=usr/local/bin/tolv-connect daemon\n"
    "Restart=always\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";
const std::string kInstalled = "Setting up systemd service...\nService installed and started successfully.\n";
const std::string kUninstalled =
    "Running uninstall...\n"
    "Service removed from systemd. To delete the binary, run 'sudo rm usr/local/bin/tolv-connect'.\n";

std::string run(const std::string& program, const std::string& args) {
  return program + " " + args + " [stdin /dev/null]";
}

// Yields 0 when stat fails, so a missing file shows up as a mode mismatch.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The newline put in front lets the first line match too. Whole lines are compared, so
// "Type=notify" is not found in "Type=notifyx", nor in a last line that lacks its newline.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// umask can only be read by setting it, so the mask is 0 for the whole process until the second
// call restores it. No other thread may create files meanwhile.
mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A temporary root holding etc/systemd/system, with recording stand-ins for systemctl and journalctl
// as the only programs on PATH. The systemctl stand-in talks on both streams and fails, as systemctl
// does for a stopped service, so the tests see what is passed through and that failures are ignored.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : programs_(bin_.path()) {
    std::filesystem::create_directories(root_ / "etc/systemd/system");
    programs_.Add("systemctl", "echo \"systemctl says $*\"; echo \"systemctl complains $*\" >&2; exit 3");
    programs_.Add("journalctl", "echo 'journal warning' >&2; echo 'journal line'; exec /usr/bin/sleep 600");
  }

  // Gives a fresh copy on each call, so a test can change PATH or the user for one run without
  // affecting the next.
  RunOptions options() const {
    RunOptions opts;
    opts.cwd = root_.str();
    opts.env["PATH"] = programs_.dir();
    return opts;
  }

  ProcessResult tolv(const std::vector<std::string>& args, RunOptions opts) {
    std::vector<std::string> argv{TOLV_TEST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, opts);
  }
  ProcessResult tolv(const std::vector<std::string>& args) { return tolv(args, options()); }

  TempDir root_;
  TempDir bin_;
  // Must stay below bin_: members are built in declaration order, and the constructor hands bin_'s
  // path to this one.
  StandIns programs_;
};

TEST_F(ServiceTest, InstallWritesTheUnitAndItsDropInAndEnablesAndStartsTheServiceQuietly) {
  ProcessResult r = tolv({"install"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kInstalled);  // systemctl's own output is discarded
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(root_ / kUnitFile), kUnitText);
  // The program inherits the umask of the test, so the expected mode follows it: 022 gives 0644,
  // 077 gives 0600.
  EXPECT_EQ(modeOf(root_ / kUnitFile), 0644 & ~currentUmask());
  // Written before daemon-reload, so the first start already runs notified and sandboxed.
  const std::string dropIn = ReadFile(root_ / kDropInFile);
  for (const std::string line : {"[Service]", "Type=notify", "WatchdogSec=30", "ProtectSystem=full"})
    EXPECT_TRUE(hasLine(dropIn, line)) << line;
  EXPECT_EQ(modeOf(root_ / kDropInFile), 0644 & ~currentUmask());
  EXPECT_EQ(modeOf(root_ / kDropInDir), 0755 & ~currentUmask());
  // Exactly one entry means that no temporary file stayed beside the drop-in.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / kDropInDir),
                          std::filesystem::directory_iterator()),
            1);
  // The reload has to come first for systemd to know the new unit. All three calls appear although
  // each one exits with 3, so a failure does not cut the sequence short.
  EXPECT_EQ(programs_.Runs(), (std::vector<std::string>{run("systemctl", "daemon-reload"),
                                                        run("systemctl", "enable tolv-connect.service"),
                                                        run("systemctl", "start tolv-connect.service")}));
}

TEST_F(ServiceTest, InstallTwiceRewritesTheSameUnitAndDropInAndKeepsTheirModes) {
  ASSERT_EQ(tolv({"install"}).out, kInstalled);
  const std::string dropIn = ReadFile(root_ / kDropInFile);
  // An administrator tightened the modes and edited both files in between.
  for (const std::string& file : {kUnitFile, kDropInFile}) {
    std::filesystem::permissions(root_ / file, std::filesystem::perms(0600));
    WriteFile(root_ / file, ReadFile(root_ / file) + "# local addition\n");
  }

  ProcessResult r = tolv({"install"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kInstalled);
  // The local additions are gone, while the tightened modes below survive the rewrite.
  EXPECT_EQ(ReadFile(root_ / kUnitFile), kUnitText);
  EXPECT_EQ(ReadFile(root_ / kDropInFile), dropIn);
  EXPECT_EQ(modeOf(root_ / kUnitFile), 0600u);
  EXPECT_EQ(modeOf(root_ / kDropInFile), 0600u);
  // Two installs with three systemctl calls each.
  EXPECT_EQ(programs_.Runs().size(), 6u);
}

TEST_F(ServiceTest, InstallThatCannotWriteTheDropInSaysSoAndRunsNoSystemctl) {
  // Something that is not a directory where the drop-in directory belongs.
  WriteFile(root_ / kDropInDir, "");
  ProcessResult r = tolv({"install"});
  EXPECT_EQ(r.exitCode, 0);
  // The failure is reported on standard output and the exit status stays 0, so the text is what
  // tells it from a success.
  EXPECT_EQ(r.out,
            "Setting up systemd service...\n"
            "Failed to write service file (sudo required): mkdir " +
                kDropInDir + ": not a directory\n");
  EXPECT_EQ(programs_.Runs(), std::vector<std::string>{});
}

TEST_F(ServiceTest, InstallWithoutTheRightToWriteTheUnitRunsNoSystemctl) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Everyone may enter the root and run the stand-ins; only root may write the unit directory.
  for (const TempDir* dir : {&root_, &bin_})
    std::filesystem::permissions(dir->path(), std::filesystem::perms(0755));

  RunOptions opts = options();
  // The ids are copied out at once because getpwnam returns storage that a later lookup may
  // overwrite. Switching to another user needs a test process with the privilege to do so.
  opts.runAs = std::make_pair(nobody->pw_uid, nobody->pw_gid);
  ProcessResult r = tolv({"install"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  // This user can write neither file, so naming the unit here shows that it is tried before the
  // drop-in.
  EXPECT_EQ(r.out,
            "Setting up systemd service...\n"
            "Failed to write service file (sudo required): open etc/systemd/system/tolv-connect.service: "
            "permission denied\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(root_ / kUnitFile));
  EXPECT_FALSE(std::filesystem::exists(root_ / kDropInDir));
  EXPECT_EQ(programs_.Runs(), std::vector<std::string>{});
}

TEST_F(ServiceTest, UninstallStopsDisablesRemovesTheUnitAndItsDropInAndReloads) {
  // The order matters: the second pass runs on the root that the first one has just cleaned, and
  // must give the same output and calls with nothing to remove.
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "never installed");
    if (installed) {
      ASSERT_EQ(tolv({"install"}).out, kInstalled);
    }
    const std::size_t before = programs_.Runs().size();

    ProcessResult r = tolv({"uninstall"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kUninstalled);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(root_ / kUnitFile));
    EXPECT_FALSE(std::filesystem::exists(root_ / kDropInDir));
    std::vector<std::string> runs = programs_.Runs();
    // Drops the calls made before the uninstall: three from the install in the first pass, six in
    // the second.
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(runs, (std::vector<std::string>{run("systemctl", "stop tolv-connect.service"),
                                              run("systemctl", "disable tolv-connect.service"),
                                              run("systemctl", "daemon-reload")}));
  }
}

TEST_F(ServiceTest, UninstallKeepsTheOperatorsOwnOverride) {
  ASSERT_EQ(tolv({"install"}).out, kInstalled);
  // What "systemctl edit" leaves beside our drop-in.
  const std::string override = "[Service]\nReadWritePaths=/usr/local/share/quarantine\n";
  WriteFile(root_ / kDropInDir / "override.conf", override);

  EXPECT_EQ(tolv({"uninstall"}).out, kUninstalled);
  EXPECT_FALSE(std::filesystem::exists(root_ / kUnitFile));
  EXPECT_FALSE(std::filesystem::exists(root_ / kDropInFile));
  // Only the program's own file may go; the directory stays because it still holds this one.
  EXPECT_EQ(ReadFile(root_ / kDropInDir / "override.conf"), override);
}

TEST_F(ServiceTest, ControlCommandsPassSystemctlThroughAndIgnoreItsFailure) {
  for (const std::string verb : {"start", "stop", "restart", "status"}) {
    SCOPED_TRACE(verb);
    const std::size_t before = programs_.Runs().size();
    ProcessResult r = tolv({verb});
    EXPECT_EQ(r.exitCode, 0);
    // Here both streams of systemctl reach the user, unlike in install and uninstall, while its
    // exit status 3 still becomes 0.
    EXPECT_EQ(r.out, "systemctl says " + verb + " tolv-connect.service\n");
    EXPECT_EQ(r.err, "systemctl complains " + verb + " tolv-connect.service\n");
    std::vector<std::string> runs = programs_.Runs();
    // Stops the test before back() could be called on an empty list.
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back(), run("systemctl", verb + " tolv-connect.service"));
  }
}

TEST_F(ServiceTest, MissingSystemctlIsIgnored) {
  TempDir emptyBin;
  RunOptions opts = options();
  // An empty directory as PATH means systemctl cannot be found. Install and uninstall print their
  // usual text, and status prints nothing at all.
  opts.env["PATH"] = emptyBin.str();
  EXPECT_EQ(tolv({"install"}, opts).out, kInstalled);
  EXPECT_EQ(tolv({"uninstall"}, opts).out, kUninstalled);
  ProcessResult r = tolv({"status"}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ServiceTest, LogsFollowsTheJournalUntilInterruptedAndThenEndsCleanly) {
  Child child({TOLV_TEST_BINARY, "logs"}, options());
  // Without this wait the interrupt could arrive before journalctl has started, and the test would
  // not cover the case of both running.
  ASSERT_TRUE(child.WaitForOutContaining("journal line\n", 30s)) << child.Out();

  // Ctrl-C at a terminal interrupts the whole foreground process group: our program and journalctl.
  ASSERT_EQ(kill(-child.pid(), SIGINT), 0);
  std::optional<ProcessResult> r = child.Wait(30s);  // also waits until journalctl let go of the output
  ASSERT_TRUE(r.has_value()) << "logs did not end on an interrupt";
  // Zero here means the program ended by itself and was not killed by the interrupt.
  EXPECT_EQ(r->termSignal, 0);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "journal line\n");
  EXPECT_EQ(r->err, "journal warning\n");
  EXPECT_EQ(programs_.Runs(),
            std::vector<std::string>{run("journalctl", "-u tolv-connect.service -f -n 50")});
}

}  // namespace
}  // namespace tolv::testing
