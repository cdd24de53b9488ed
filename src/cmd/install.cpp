/*
 * Passes internal::RunInstall to NewPlainCmd as a function pointer; building the command runs
 * nothing.
 */
#include "internal/install.h"

#include "cmd/plain_command.h"
#include "cmd/root.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewInstallCmd() {
  return NewPlainCmd("install", "Install and start the systemd service", internal::RunInstall);
}

}  // namespace tolv::cmd
