/*
 * Binds the word `config` to internal::RunConfig, which reports a rejected answer on standard
 * output and returns, so the action still ends normally.
 */
#include "internal/config.h"

#include "cmd/root.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewConfigCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "config";
  cmd->shortDesc = "Create or update the local configuration";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunConfig(); };
  return cmd;
}

}  // namespace tolv::cmd
