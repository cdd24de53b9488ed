#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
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
  // The usage word, optionally followed by a hint of its arguments ("help [command]"). The command
  // is addressed by its first word only, see Name().
  std::string use;
  std::string shortDesc;
  std::string longDesc;
  std::vector<std::string> aliases;
  std::string example;
  Action action;  // empty for a command that only groups others (the root)

  // Declares a local string flag with a default value.
  void AddStringFlag(std::string name, std::string defaultValue, std::string usage);
  void AddStringFlag(std::string name, char shorthand, std::string defaultValue, std::string usage);
  // Declares a local boolean switch (no value; "--name=false" is accepted).
  void AddBoolFlag(std::string name, std::string usage);
  void AddBoolFlag(std::string name, char shorthand, std::string usage);

  // The value of a local flag after parsing ("" for an unknown name); for a switch "true"/"false".
  std::string FlagValue(const std::string& name) const;
  bool FlagChanged(const std::string& name) const;
  const Flag* FindFlag(std::string_view name) const;
  const Flag* FindShorthand(char shorthand) const;

  // Registers a subcommand; the parent owns it. Returns it for convenience.
  Command& AddCommand(std::unique_ptr<Command> child);
  // The subcommand whose name is exactly word, or nullptr.
  Command* FindChild(std::string_view word) const;

  // The first word of use.
  std::string Name() const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<Flag>& flags() const { return flags_; }
  std::vector<Flag>& flags() { return flags_; }
  // "tolv-connect update": the root's name, then each level's name.
  std::string CommandPath() const;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
};

// Runs the root command against the arguments after the program name. Adds `help` and `completion`
// to the root (after the registered commands) and a -h/--help switch to every command, selects a
// command, parses its flags, prints help or runs the action. Returns the exit status: 1 for a
// command-line error (reported on err), 0 otherwise. Help goes to out; the facility's own actions
// (help, completion) print on out and err, registered actions print where they choose.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The pieces of Run's output, for the facility's own tests and for callers that show help themselves.
// They describe the tree as it is: call them after Run, or after Prepare, to see help and completion.
namespace detail {
// Adds `help` and `completion` to the root unless present, and the help switch to every command.
// The names help and completion belong to the facility: their actions are bound to out and err.
void Prepare(Command& root, std::ostream& out, std::ostream& err);
// The full help: the description, then the usage text (empty for a command with neither action
// nor subcommands).
std::string HelpText(const Command& cmd);
// From "Usage:" to the "Use ..." line, ending in one line feed.
std::string UsageText(const Command& cmd);
// Whether a subcommand is shown under "Available Commands": it runs or groups commands that do,
// or it is the help command.
bool IsListed(const Command& cmd);
// Whether cmd is the help command that Prepare added to the root.
bool IsHelpCommand(const Command& cmd);
// Names of the parent's subcommands suggested for an unknown word, in registration order.
std::vector<std::string> Suggestions(const Command& parent, std::string_view word);
// Levenshtein distance between two texts after lowering their ASCII letters.
std::size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace tolv::platform::cli
