#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewUninstallCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "uninstall";
  cmd->shortDesc = "Remove the service from systemd";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunUninstall(); };
  return cmd;
}

}  // namespace tolv::cmd
