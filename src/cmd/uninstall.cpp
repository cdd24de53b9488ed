/*
 * Hands internal::RunUninstall to NewPlainCmd; the action calls it directly, with no question
 * asked first.
 */
#include "cmd/plain_command.h"
#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewUninstallCmd() {
  return NewPlainCmd("uninstall", "Remove the service from systemd", internal::RunUninstall);
}

}  // namespace tolv::cmd
