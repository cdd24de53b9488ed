#pragma once

#include <string>
#include <string_view>

#include "platform/runner.h"

// The systemd unit of the service, its installation and removal, and the thin control commands
// that pass straight through to systemctl and journalctl.
namespace tolv::internal {

// The unit file's text for a program installed at `programPath`.
std::string UnitText(std::string_view programPath);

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
