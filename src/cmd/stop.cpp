#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewStopCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "stop";
  cmd->shortDesc = "Stop the tolv-connect service";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunStop(); };
  return cmd;
}

}  // namespace tolv::cmd
