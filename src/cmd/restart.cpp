#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewRestartCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "restart";
  cmd->shortDesc = "Restart the tolv-connect service";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunRestart(); };
  return cmd;
}

}  // namespace tolv::cmd
