#pragma once

#include <memory>
#include <string>

#include "platform/cli.h"

namespace tolv::cmd {

// A command with only a name, a short description and an action that needs neither flags nor
// positional words.
std::unique_ptr<platform::cli::Command> NewPlainCmd(std::string use, std::string shortDesc, void (*run)());

}  // namespace tolv::cmd
