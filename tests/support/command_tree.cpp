/*
 * Builds a command tree whose actions append to a list instead of doing work, and composes the
 * error text that tests expect for an unknown word. The constructor fills the tree from the same
 * table that callers can read, so the names and their order agree between the two.
 */
#include "support/command_tree.h"

namespace tolv::testing {

const std::vector<std::pair<std::string, std::string>>& TwelveCommands() {
  static const std::vector<std::pair<std::string, std::string>> kTable = {
      {"config", "Create or update the local configuration"},
      {"daemon", "Run the file watcher in foreground mode"},
      {"install", "Install and start the systemd service"},
      {"logs", "Show recent service logs and follow output"},
      {"restart", "Restart the tolv-connect service"},
      {"start", "Start the tolv-connect service"},
      {"status", "Show the status of the tolv-connect service"},
      {"stop", "Stop the tolv-connect service"},
      {"uninstall", "Remove the service from systemd"},
      {"update", "Download the latest binary and restart the service"},
      {"validate", "Validate configuration and directory accessibility"},
      {"version", "Show the installed version"},
  };
  return kTable;
}

// Without suggestions the text is just the error and the hint. With {"start"} a blank line, the
// question, a tab-indented "start" and another blank line come between them.
std::string UnknownCommandText(const std::string& quotedWord, const std::vector<std::string>& suggestions) {
  std::string s = "Error: unknown command " + quotedWord + " for \"tolv-connect\"\n";
  if (!suggestions.empty()) {
    s += "\nDid you mean this?\n";
    for (const std::string& name : suggestions) s += "\t" + name + "\n";
    s += "\n";
  }
  return s + "Run 'tolv-connect --help' for usage.\n";
}

CommandTree::CommandTree() : root(std::make_unique<platform::cli::Command>()) {
  root->use = "tolv-connect";
  root->aliases = {"xb-operation-tolv-connect", "otc", "xbotc", "tolvc"};
  root->shortDesc = "Watches directories and uploads files to APIs";
  root->longDesc = kRootLongDesc;
  for (const auto& [name, shortDesc] : TwelveCommands()) {
    auto cmd = std::make_unique<platform::cli::Command>();
    cmd->use = name;
    cmd->shortDesc = shortDesc;
    if (name == "update") {
      cmd->example = kUpdateExample;
      cmd->AddStringFlag("version", "latest", kUpdateVersionUsage);
    }
    // The action holds this tree's address, so the tree must outlive its commands and stay where
    // it is; the deleted copy operations rule out moves too.
    cmd->action = [this](platform::cli::Command& self, const std::vector<std::string>& args) {
      calls.push_back({self.Name(), args, self.FlagValue("version")});
    };
    root->AddCommand(std::move(cmd));
  }
}

}  // namespace tolv::testing
