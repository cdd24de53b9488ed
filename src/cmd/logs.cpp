/*
 * Hands internal::RunLogs to NewPlainCmd, so the work starts only when the action is called.
 */
#include "cmd/plain_command.h"
#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewLogsCmd() {
  return NewPlainCmd("logs", "Show recent service logs and follow output", internal::RunLogs);
}

}  // namespace tolv::cmd
