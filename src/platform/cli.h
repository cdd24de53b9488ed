#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The command-line facility: command records, dispatch, flag parsing, the help layout, the error
// texts with suggestions, and the shell completion scripts.
namespace tolv::platform::cli {

class Command;

// An action takes the selected command and the positional words left after the flags.
using Action = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

struct Flag {
  std::string name;        // long name, without "--"
  char shorthand = 0;      // one-letter form, 0 for none
  std::string usage;       // description shown in help
  bool takesValue = true;  // a "string" flag; false for a switch such as --help
  std::string defaultValue;
  std::string value;     // the parsed value (the default until parsed)
  bool changed = false;  // given on the command line
};

class Command {
 public:
  std::string use;  // the usage word; the command is addressed by this word only
  std::string shortDesc;
  std::string longDesc;
  std::vector<std::string> aliases;
  std::string example;
  Action action;  // empty for a command that only groups others (the root)

  // Declares a local string flag with a default value.
  void AddStringFlag(std::string name, std::string defaultValue, std::string usage);
  // Declares a local boolean switch (no value).
  void AddBoolFlag(std::string name, std::string usage);

  // The value of a local flag after parsing ("" for an unknown name); for a switch "true"/"false".
  std::string FlagValue(const std::string& name) const;
  bool FlagChanged(const std::string& name) const;

  // Registers a subcommand; the parent owns it. Returns it for convenience.
  Command& AddCommand(std::unique_ptr<Command> child);

  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<Flag>& flags() const { return flags_; }
  std::vector<Flag>& flags() { return flags_; }
  // "tolv-connect update": the root's usage word, then each level's usage word.
  std::string CommandPath() const;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
};

// Runs the root command against the arguments after the program name. Adds `help` and `completion`
// to the root, selects a command, parses its flags, prints help or runs the action. Returns the exit
// status: 1 for a command-line error (reported on err), 0 otherwise.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tolv::platform::cli
