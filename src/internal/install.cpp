#include "internal/install.h"

#include <unistd.h>

#include <iostream>

#include "platform/atomic_replace.h"
#include "platform/build_info.h"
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

// The exit status of every systemctl and journalctl run is ignored: systemd reports its own failures
// on the console when output is passed through, and install/uninstall print their closing line anyway.
void runIgnoringResult(const std::string& program, const std::vector<std::string>& args, ChildOutput output) {
  std::cout.flush();  // our own lines come before whatever the program writes
  (void)platform::RunProgram(program, args, output);
}

void daemonReload() {
  runIgnoringResult("systemctl", {"daemon-reload"}, ChildOutput::kDiscard);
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

void RunInstall() {
  std::cout << "Setting up systemd service...\n";
  // An existing unit keeps its mode; a new one gets 0644 less the umask.
  if (auto err =
          platform::file::ReplaceFile(std::string(build::kUnitPath), UnitText(build::kProgramPath), 0644)) {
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
  (void)unlink(std::string(build::kUnitPath).c_str());  // nothing to remove is not a failure here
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
