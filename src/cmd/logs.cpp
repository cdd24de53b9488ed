#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewLogsCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "logs";
  cmd->shortDesc = "Show recent service logs and follow output";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunLogs(); };
  return cmd;
}

}  // namespace tolv::cmd
