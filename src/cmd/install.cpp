#include "internal/install.h"

#include "cmd/root.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewInstallCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "install";
  cmd->shortDesc = "Install and start the systemd service";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunInstall(); };
  return cmd;
}

}  // namespace tolv::cmd
