#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewStatusCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "status";
  cmd->shortDesc = "Show the status of the tolv-connect service";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunStatus(); };
  return cmd;
}

}  // namespace tolv::cmd
