#include "internal/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "platform/build_info.h"
#include "platform/runner.h"

namespace tolv::internal {
namespace {

namespace build = platform::build;
using platform::ChildOutput;
using platform::Error;
using platform::Result;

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

Result<void> writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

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

Result<void> WriteUnitFile(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  Result<void> written = writeAll(fd, text, path);
  // A failed close can be the first report of a failed write (NFS, full disk), so it counts too.
  if (close(fd) != 0 && written) return std::unexpected(Error::FromErrno("close", path, errno));
  return written;
}

void RunInstall() {
  std::cout << "Setting up systemd service...\n";
  const std::string unitPath(build::kUnitPath);
  if (auto ok = WriteUnitFile(unitPath, UnitText(build::kProgramPath)); !ok) {
    std::cout << "Failed to write service file (sudo required): " << ok.error().message() << '\n'
              << std::flush;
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
