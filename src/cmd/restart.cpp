/*
 * Hands internal::RunRestart to NewPlainCmd, which wraps it in an action that ignores its
 * arguments.
 */
#include "cmd/plain_command.h"
#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewRestartCmd() {
  return NewPlainCmd("restart", "Restart the tolv-connect service", internal::RunRestart);
}

}  // namespace tolv::cmd
