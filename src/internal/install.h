#pragma once

#include <string>
#include <string_view>

#include "platform/runner.h"

// The systemd unit of the service, its installation and removal, and the thin control commands
// that pass straight through to systemctl and journalctl.
namespace tolv::internal {

// The unit file's text for a program installed at `programPath`.
std::string UnitText(std::string_view programPath);

// The drop-in that `install` writes beside the unit: how systemd talks to the daemon (readiness,
// watchdog, restarts without a start limit) and the sandbox it runs in.
std::string DropInText();

// Where that drop-in lives for the unit file at `unitPath`: its ".d" directory.
std::string DropInDir(std::string_view unitPath);
std::string DropInPath(std::string_view unitPath);

// Runs "systemctl <verb> tolv-connect.service" and ignores how it ended.
void RunServiceCommand(const std::string& verb, platform::ChildOutput output);

// The command actions. They print on standard output and never fail the process.
void RunInstall();
void RunUninstall();
void RunStart();
void RunStop();
void RunRestart();
void RunStatus();
void RunLogs();

}  // namespace tolv::internal
