/*
 * Hands internal::RunStop to NewPlainCmd, which supplies the action's unused parameters.
 */
#include "cmd/plain_command.h"
#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewStopCmd() {
  return NewPlainCmd("stop", "Stop the tolv-connect service", internal::RunStop);
}

}  // namespace tolv::cmd
