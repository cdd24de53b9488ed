/*
 * Prints the version and platform from the platform::build constants, without loading the
 * configuration.
 */
#include <iostream>

#include "cmd/root.h"
#include "platform/build_info.h"

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewVersionCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "version";
  cmd->shortDesc = "Show the installed version";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) {
    namespace build = platform::build;
    // Two lines come out, the second joining system and architecture with a slash; one flush at
    // the end covers both.
    std::cout << "tolv-connect Version: " << build::kVersion << '\n'
              << "Architecture: " << build::kOs << '/' << build::kArch << '\n'
              << std::flush;
  };
  return cmd;
}

}  // namespace tolv::cmd
