#pragma once

#include <string>

#include "platform/cli.h"

// Shell completion scripts. Each script carries the command table as it is when it is generated
// (command paths, subcommands, flags and their descriptions) and walks the words before the cursor
// the way dispatch does, so it offers what the program would accept at that point.
namespace tolv::platform::cli {

enum class Shell { Bash, Zsh, Fish, PowerShell };

// The script for shell, completing the program named by the root. Without descriptions the
// candidates are offered by name alone.
std::string CompletionScript(const Command& root, Shell shell, bool descriptions);

}  // namespace tolv::platform::cli
