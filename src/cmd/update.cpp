/*
 * Builds the `update` command, whose action forwards its one flag, `version`, to
 * internal::RunUpdate.
 */
#include "internal/update.h"

#include "cmd/root.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewUpdateCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "update";
  cmd->shortDesc = "Download the latest binary and restart the service";
  cmd->example = "  tolv-connect update\n  tolv-connect update --version v1.2.3";
  cmd->AddStringFlag("version", "latest", "Version to download (e.g. v1.2.3), defaults to latest");
  // The record arrives as self, so the lambda captures nothing and reads the flag when it runs,
  // not when the command is built.
  cmd->action = [](platform::cli::Command& self, const std::vector<std::string>&) {
    internal::RunUpdate(self.FlagValue("version"));
  };
  return cmd;
}

}  // namespace tolv::cmd
