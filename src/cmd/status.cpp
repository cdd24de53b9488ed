/*
 * Hands internal::RunStatus to NewPlainCmd; extra words given to the action are dropped there.
 */
#include "cmd/plain_command.h"
#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewStatusCmd() {
  return NewPlainCmd("status", "Show the status of the tolv-connect service", internal::RunStatus);
}

}  // namespace tolv::cmd
