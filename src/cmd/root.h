#pragma once

#include <memory>

#include "platform/cli.h"

namespace tolv::cmd {

// Builds the command table and runs it against the process arguments. Returns the process's exit
// status: 1 for a command-line error, 0 otherwise (actions that fail harder end the process
// themselves).
int Execute(int argc, char** argv);

// The root record with every subcommand registered, in registration order.
std::unique_ptr<platform::cli::Command> NewRootCmd();

// One constructor per command file under src/cmd/, named after the command.
std::unique_ptr<platform::cli::Command> NewConfigCmd();
std::unique_ptr<platform::cli::Command> NewDaemonCmd();
std::unique_ptr<platform::cli::Command> NewInstallCmd();
std::unique_ptr<platform::cli::Command> NewLogsCmd();
std::unique_ptr<platform::cli::Command> NewRestartCmd();
std::unique_ptr<platform::cli::Command> NewStartCmd();
std::unique_ptr<platform::cli::Command> NewStatusCmd();
std::unique_ptr<platform::cli::Command> NewStopCmd();
std::unique_ptr<platform::cli::Command> NewUninstallCmd();
std::unique_ptr<platform::cli::Command> NewUpdateCmd();
std::unique_ptr<platform::cli::Command> NewValidateCmd();
std::unique_ptr<platform::cli::Command> NewVersionCmd();

}  // namespace tolv::cmd
