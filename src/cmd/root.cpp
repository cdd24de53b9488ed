/*
 * Assembles the command tree and runs it. Execute builds a fresh root, strips the program name
 * from the arguments and passes both to platform::cli::Run with the standard output and error
 * streams; Run's result becomes the exit status.
 */
#include "cmd/root.h"

#include <iostream>
#include <string>
#include <vector>

namespace tolv::cmd {

std::unique_ptr<platform::cli::Command> NewRootCmd() {
  auto root = std::make_unique<platform::cli::Command>();
  root->use = "tolv-connect";
  root->aliases = {"xb-operation-tolv-connect", "otc", "xbotc", "tolvc"};
  root->shortDesc = "Watches directories and uploads files to APIs";
  root->longDesc =
      "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the XB Deroduvuz "
      "API.";

  // Registration order is the alphabetical order of the command files.
  root->AddCommand(NewConfigCmd());
  root->AddCommand(NewDaemonCmd());
  root->AddCommand(NewInstallCmd());
  root->AddCommand(NewLogsCmd());
  root->AddCommand(NewRestartCmd());
  root->AddCommand(NewStartCmd());
  root->AddCommand(NewStatusCmd());
  root->AddCommand(NewStopCmd());
  root->AddCommand(NewUninstallCmd());
  root->AddCommand(NewUpdateCmd());
  root->AddCommand(NewValidateCmd());
  root->AddCommand(NewVersionCmd());
  return root;
}

int Execute(int argc, char** argv) {
  auto root = NewRootCmd();
  // With argc 3 the range covers argv[1] and argv[2]; with argc 0 it starts and ends at argv,
  // giving an empty list instead of a start past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return platform::cli::Run(*root, args, std::cout, std::cerr);
}

}  // namespace tolv::cmd
