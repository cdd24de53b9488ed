/*
 * Hands internal::RunStart to NewPlainCmd; the function takes no arguments and returns no status.
 */
#include "cmd/plain_command.h"
#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewStartCmd() {
  return NewPlainCmd("start", "Start the tolv-connect service", internal::RunStart);
}

}  // namespace tolv::cmd
