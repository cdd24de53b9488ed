/*
 * Binds the word `daemon` to internal::RunDaemon through a lambda that drops the command record
 * and positional words, which RunDaemon does not take.
 */
#include "internal/daemon.h"

#include "cmd/root.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewDaemonCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "daemon";
  cmd->shortDesc = "Run the file watcher in foreground mode";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) { internal::RunDaemon(); };
  return cmd;
}

}  // namespace tolv::cmd
