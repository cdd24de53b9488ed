/*
 * Loads the configuration and then validates it, stopping at the first failure with a message on
 * standard output and exit status 1.
 */
#include "internal/validate.h"

#include <cstdlib>
#include <iostream>

#include "cmd/root.h"

namespace tolv::cmd {

namespace {

// std::exit does not unwind the stack, so destructors of the callers' locals do not run.
[[noreturn]] void failWith(std::string_view label, const platform::Error& err) {
  std::cout << label << ' ' << err.message() << '\n' << std::flush;
  std::exit(1);
}

}  // namespace

std::unique_ptr<platform::cli::Command> NewValidateCmd() {
  auto cmd = std::make_unique<platform::cli::Command>();
  cmd->use = "validate";
  cmd->shortDesc = "Validate configuration and directory accessibility";
  cmd->action = [](platform::cli::Command&, const std::vector<std::string>&) {
    auto cfg = internal::LoadConfig();
    // failWith does not return, so cfg holds a value when the next line dereferences it.
    if (!cfg) failWith("Failed to load configuration:", cfg.error());
    if (auto err = internal::ValidateConfig(*cfg)) failWith("Configuration is invalid:", *err);
    std::cout << "Configuration is valid.\n" << std::flush;
  };
  return cmd;
}

}  // namespace tolv::cmd
