#include "cmd/root.h"
#include "internal/install.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewStartCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "start";
  cmd->shortDesc = "Start the tolv-connect service";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunStart(); };
  return cmd;
}

}  // namespace tolv::cmd
