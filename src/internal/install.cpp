#include "internal/install.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "platform/atomic_replace.h"
#include "platform/build_info.h"
#include "platform/mkdir_all.h"
#include "platform/runner.h"

namespace tolv::internal {
namespace {

namespace build = platform::build;
using platform::ChildOutput;

// The unit text around the program path.
constexpr std::string_view kUnitHead =
    "[Unit]\n"
    "Description=tolv-connect File Listener\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=";
constexpr std::string_view kUnitTail =
    " daemon\n"
    "Restart=always\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Drop-ins are applied in the order of their names and a later one wins, so ours sorts before the
// override.conf that "systemctl edit" writes: what an operator sets there always takes effect.
constexpr std::string_view kDropInName = "10-tolv-connect.conf";

// The comments are for the operator who finds the file; systemd skips them.
constexpr std::string_view kDropIn =
    "# Written by \"tolv-connect install\", which rewrites it; \"tolv-connect uninstall\" removes it.\n"
    "# To change a setting, run \"systemctl edit tolv-connect.service\": the override.conf it writes\n"
    "# sorts after this file, so what it sets wins.\n"
    "\n"
    "[Unit]\n"
    "# A daemon that cannot start yet (no configuration, a directory not mounted) is started again\n"
    "# every RestartSec for as long as it takes, never given up on.\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "# The daemon says when it watches its directories, pings while every thread of it still answers\n"
    "# and is restarted when the pings stop.\n"
    "Type=notify\n"
    "NotifyAccess=main\n"
    "WatchdogSec=30\n"
    "RestartSec=5\n"
    "\n"
    "# The sandbox. Root's one power the daemon needs is to pass other users' file permissions: it\n"
    "# reads what producers write (mode 0600 too), writes its probe files into their directories and\n"
    "# its copies into a quarantine directory that may belong to someone else.\n"
    "CapabilityBoundingSet=CAP_DAC_OVERRIDE\n"
    "NoNewPrivileges=yes\n"
    "# /usr, /boot and /etc are read-only. Watched and quarantine directories may be anywhere else\n"
    "# (/home, /srv, /var, /mnt, /tmp), so those stay as they are; for a quarantine directory under a\n"
    "# read-only path add ReadWritePaths= with \"systemctl edit\".\n"
    "ProtectSystem=full\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "# The API over IPv4 or IPv6, directly or through a proxy; AF_UNIX for the journal and systemd.\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n"
    "DevicePolicy=closed\n"
    "# Quarantine copies stay readable by the users who look into the quarantine directory.\n"
    "UMask=0022\n";

// The exit status of every systemctl and journalctl run is ignored: systemd reports its own failures
// on the console when output is passed through, and install/uninstall print their closing line anyway.
void runIgnoringResult(const std::string& program, const std::vector<std::string>& args, ChildOutput output) {
  std::cout.flush();  // our own lines come before whatever the program writes
  (void)platform::RunProgram(program, args, output);
}

void daemonReload() {
  runIgnoringResult("systemctl", {"daemon-reload"}, ChildOutput::kDiscard);
}

// The unit first: the error that tells a caller without root what went wrong names the unit file.
// Either file that exists keeps its mode; a new one gets 0644 less the umask.
std::optional<platform::Error> writeServiceFiles() {
  const std::string unitPath(build::kUnitPath);
  if (auto err = platform::file::ReplaceFile(unitPath, UnitText(build::kProgramPath), 0644)) return err;
  if (auto err = platform::file::MkdirAll(DropInDir(unitPath), 0755)) return err;
  return platform::file::ReplaceFile(DropInPath(unitPath), DropInText(), 0644);
}

}  // namespace

void RunServiceCommand(const std::string& verb, ChildOutput output) {
  runIgnoringResult("systemctl", {verb, std::string(build::kServiceName)}, output);
}

std::string UnitText(std::string_view programPath) {
  std::string text(kUnitHead);
  text += programPath;
  text += kUnitTail;
  return text;
}

std::string DropInText() {
  return std::string(kDropIn);
}

std::string DropInDir(std::string_view unitPath) {
  return std::string(unitPath) + ".d";
}

std::string DropInPath(std::string_view unitPath) {
  return DropInDir(unitPath) + "/" + std::string(kDropInName);
}

void RunInstall() {
  std::cout << "Setting up systemd service...\n";
  if (auto err = writeServiceFiles()) {
    std::cout << "Failed to write service file (sudo required): " << err->message() << '\n' << std::flush;
    return;
  }
  daemonReload();
  RunServiceCommand("enable", ChildOutput::kDiscard);
  RunServiceCommand("start", ChildOutput::kDiscard);
  std::cout << "Service installed and started successfully.\n" << std::flush;
}

void RunUninstall() {
  std::cout << "Running uninstall...\n";
  RunServiceCommand("stop", ChildOutput::kDiscard);
  RunServiceCommand("disable", ChildOutput::kDiscard);
  // Nothing to remove is not a failure here. The directory goes only when empty: an override.conf
  // from "systemctl edit" is the operator's, kept for a later install.
  (void)unlink(std::string(build::kUnitPath).c_str());
  (void)unlink(DropInPath(build::kUnitPath).c_str());
  (void)rmdir(DropInDir(build::kUnitPath).c_str());
  daemonReload();
  std::cout << "Service removed from systemd. To delete the binary, run 'sudo rm " << build::kProgramPath
            << "'.\n"
            << std::flush;
}

void RunStart() {
  RunServiceCommand("start", ChildOutput::kInherit);
}
void RunStop() {
  RunServiceCommand("stop", ChildOutput::kInherit);
}
void RunRestart() {
  RunServiceCommand("restart", ChildOutput::kInherit);
}
void RunStatus() {
  RunServiceCommand("status", ChildOutput::kInherit);
}

void RunLogs() {
  runIgnoringResult("journalctl", {"-u", std::string(build::kServiceName), "-f", "-n", "50"},
                    ChildOutput::kInherit);
}

}  // namespace tolv::internal
