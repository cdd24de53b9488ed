/*
 * Wraps a bare function in a command record.
 */
#include "cmd/plain_command.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewPlainCmd(std::string use, std::string shortDesc, void (*run)()) {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = std::move(use);
  cmd->shortDesc = std::move(shortDesc);
  // The pointer is captured by value, because the action is called after this function has
  // returned.
  cmd->action = [run](platform::cli::Command&, const std::vector<std::string>&) { run(); };
  return cmd;
}

}  // namespace tolv::cmd
