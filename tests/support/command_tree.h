#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli.h"

namespace tolv::testing {

// The program's command table as a stand-in tree whose actions only record that they ran: the root
// with its aliases and descriptions, and the twelve subcommands in registration order, `update`
// with its example and its --version flag.
struct CommandTree {
  struct Call {
    std::string command;
    std::vector<std::string> args;
    std::string version;  // update's --version after parsing
  };

  std::unique_ptr<platform::cli::Command> root;
  std::vector<Call> calls;

  CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;
};

// Name and short description of each of the twelve commands, in registration order.
const std::vector<std::pair<std::string, std::string>>& TwelveCommands();

// The error output for a first word that names no command: quotedWord is the word as the message
// shows it (in double quotes, escaped), suggestions the names offered in their order.
std::string UnknownCommandText(const std::string& quotedWord, const std::vector<std::string>& suggestions);

inline constexpr char kRootLongDesc[] =
    "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the XB Deroduvuz API.";
inline constexpr char kUpdateExample[] = "  tolv-connect update\n  tolv-connect update --version v1.2.3";
inline constexpr char kUpdateVersionUsage[] = "Version to download (e.g. v1.2.3), defaults to latest";

// The usage texts of the root (all twelve commands and the two the facility adds) and of `update`.
inline constexpr char kRootUsage[] =
    "Usage:\n"
    "  tolv-connect [command]\n"
    "\n"
    "Aliases:\n"
    "  tolv-connect, xb-operation-tolv-connect, otc, xbotc, tolvc\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  config      Create or update the local configuration\n"
    "  daemon      Run the file watcher in foreground mode\n"
    "  help        Help about any command\n"
    "  install     Install and start the systemd service\n"
    "  logs        Show recent service logs and follow output\n"
    "  restart     Restart the tolv-connect service\n"
    "  start       Start the tolv-connect service\n"
    "  status      Show the status of the tolv-connect service\n"
    "  stop        Stop the tolv-connect service\n"
    "  uninstall   Remove the service from systemd\n"
    "  update      Download the latest binary and restart the service\n"
    "  validate    Validate configuration and directory accessibility\n"
    "  version     Show the installed version\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tolv-connect\n"
    "\n"
    "Use \"tolv-connect [command] --help\" for more information about a command.\n";
inline constexpr char kUpdateUsage[] =
    "Usage:\n"
    "  tolv-connect update [flags]\n"
    "\n"
    "Examples:\n"
    "  tolv-connect update\n"
    "  tolv-connect update --version v1.2.3\n"
    "\n"
    "Flags:\n"
    "  -h, --help             help for update\n"
    "      --version string   Version to download (e.g. v1.2.3), defaults to latest (default \"latest\")\n";

}  // namespace tolv::testing
