/*
 * Turns a command line into one call of a command's action, or into help or error text on the
 * given streams. Run completes the tree through Prepare, findCommand descends it by command words,
 * resetFlags and parseFlags fill the selected command's flags, and the action receives the words
 * left over. Flag values are stored in the tree itself, so one tree must not serve two runs at the
 * same time. Help and usage text are built from that same tree, which is why a newly added command
 * or flag appears there without further work.
 */
#include "platform/cli.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <ostream>

#include "platform/completion.h"
#include "platform/quote.h"

namespace tolv::platform::cli {

// ---- command records -------------------------------------------------------------------------

namespace {

Flag makeFlag(std::string name, char shorthand, bool takesValue, std::string defaultValue,
              std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.usage = std::move(usage);
  f.takesValue = takesValue;
  f.defaultValue = defaultValue;
  // Moved only after the copy above. Starting with the default as the value lets FlagValue answer
  // before anything is parsed.
  f.value = std::move(defaultValue);
  return f;
}

}  // namespace

void Command::AddStringFlag(std::string name, std::string defaultValue, std::string usage) {
  AddStringFlag(std::move(name), 0, std::move(defaultValue), std::move(usage));
}

void Command::AddStringFlag(std::string name, char shorthand, std::string defaultValue, std::string usage) {
  flags_.push_back(makeFlag(std::move(name), shorthand, true, std::move(defaultValue), std::move(usage)));
}

void Command::AddBoolFlag(std::string name, std::string usage) {
  AddBoolFlag(std::move(name), 0, std::move(usage));
}

// A switch keeps its state as the text "true" or "false". flagUsages relies on the "false" default
// to leave out the default note.
void Command::AddBoolFlag(std::string name, char shorthand, std::string usage) {
  flags_.push_back(makeFlag(std::move(name), shorthand, false, "false", std::move(usage)));
}

const Flag* Command::FindFlag(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// A shorthand of 0 means the flag has none. Without that test, looking up the character 0 would
// match the first flag that has only a long name.
const Flag* Command::FindShorthand(char shorthand) const {
  for (const Flag& f : flags_)
    if (f.shorthand != 0 && f.shorthand == shorthand) return &f;
  return nullptr;
}

// An unknown flag and one set to an empty value both give an empty string; FlagChanged tells a
// given flag from an untouched one.
std::string Command::FlagValue(const std::string& name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr ? f->value : std::string();
}

bool Command::FlagChanged(const std::string& name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->changed;
}

// The child remembers this command's address, so a command must not be moved once it has children.
// The returned reference stays good when more children are added, because the child is held
// through a pointer.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_)
    if (child->Name() == word) return child.get();
  return nullptr;
}

// The first word of use: "help [command]" gives "help". Without a space, find returns npos and
// substr takes the whole text.
std::string Command::Name() const {
  return use.substr(0, use.find(' '));
}

// Climbs to the root and joins the names on the way back, for example "app completion bash".
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

namespace {

// ---- the facility's own commands -------------------------------------------------------------

constexpr std::string_view kHelpName = "help";
constexpr std::size_t kMinNamePadding = 11;

// Only a direct child of the root counts. A command named "help" deeper in the tree is treated
// like any other.
bool isHelpCommand(const Command& cmd) {
  return cmd.parent() != nullptr && cmd.parent()->parent() == nullptr && cmd.Name() == kHelpName;
}

struct ShellInfo {
  Shell shell;
  const char* name;
  const char* longDesc;  // %s stands for the program name
};

// Both newCompletionCmd and Prepare walk this table, the first to create a subcommand and the
// second to find it by name and give it an action. A new row therefore gets both.
constexpr ShellInfo kShells[] = {
    {Shell::Bash, "bash",
     "Generate the autocompletion script for the bash shell.\n"
     "\n"
     "The script needs nothing but bash. Loading it in every new session is done by the\n"
     "'bash-completion' package; install it with your package manager if it is missing.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tsource <(%s completion bash)\n"
     "\n"
     "To load completions for every new session, execute once:\n"
     "\n"
     "\t%s completion bash > /etc/bash_completion.d/%s\n"
     "\n"
     "You will need to start a new shell for this setup to take effect.\n"},
    {Shell::Fish, "fish",
     "Generate the autocompletion script for the fish shell.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\t%s completion fish | source\n"
     "\n"
     "To load completions for every new session, execute once:\n"
     "\n"
     "\t%s completion fish > ~/.config/fish/completions/%s.fish\n"
     "\n"
     "You will need to start a new shell for this setup to take effect.\n"},
    {Shell::PowerShell, "powershell",
     "Generate the autocompletion script for powershell.\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\t%s completion powershell | Out-String | Invoke-Expression\n"
     "\n"
     "To load completions for every new session, add the output of the above command\n"
     "to your powershell profile.\n"},
    {Shell::Zsh, "zsh",
     "Generate the autocompletion script for the zsh shell.\n"
     "\n"
     "If shell completion is not already enabled in your environment you will need\n"
     "to enable it. You can execute the following once:\n"
     "\n"
     "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
     "\n"
     "To load completions in your current shell session:\n"
     "\n"
     "\tsource <(%s completion zsh)\n"
     "\n"
     "To load completions for every new session, execute once:\n"
     "\n"
     "\t%s completion zsh > /usr/local/share/zsh/site-functions/_%s\n"
     "\n"
     "You will need to start a new shell for this setup to take effect.\n"},
};

// Replaces every "%s" in text with name.
std::string withName(std::string_view text, std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % at the end or before any other letter is copied as it stands. An inserted name is not
    // scanned again, so a name containing %s cannot loop.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += name;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Has no action yet: Prepare attaches one for each run, because it needs that run's streams.
std::unique_ptr<Command> newHelpCmd(const std::string& program) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "help [command]";
  cmd->shortDesc = "Help about any command";
  cmd->longDesc = "Help provides help for any command in the application.\nSimply type " + program +
                  " help [path to command] for full details.";
  return cmd;
}

// The command itself never gets an action here, so running it without a shell name prints its
// help. Its subcommands receive theirs in Prepare.
std::unique_ptr<Command> newCompletionCmd(const std::string& program) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "completion";
  cmd->shortDesc = "Generate the autocompletion script for the specified shell";
  cmd->longDesc = withName(
      "Generate the autocompletion script for %s for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      program);
  for (const ShellInfo& info : kShells) {
    auto sub = std::make_unique<Command>();
    sub->use = info.name;
    sub->shortDesc = std::string("Generate the autocompletion script for ") + info.name;
    sub->longDesc = withName(info.longDesc, program);
    sub->AddBoolFlag("no-descriptions", "disable completion descriptions");
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

// Skips a command that already has a help flag, which also keeps a second Run on the same tree
// from adding it twice.
void addHelpFlags(Command& cmd) {
  if (cmd.FindFlag("help") == nullptr) cmd.AddBoolFlag("help", 'h', "help for " + cmd.Name());
  for (const auto& child : cmd.children()) addHelpFlags(*child);
}

// Values from an earlier Run would otherwise still be set when the same command runs again.
void resetFlags(Command& cmd) {
  for (Flag& f : cmd.flags()) {
    f.value = f.defaultValue;
    f.changed = false;
  }
}

// ---- finding the command ---------------------------------------------------------------------

bool isSwitch(const Flag* f) {
  return f != nullptr && !f->takesValue;
}

// Index of the first word that may name a subcommand of cmd. Flags are skipped, and so is the word
// after a flag that takes its value from the next word; an unknown flag is assumed to take one.
std::optional<std::size_t> commandWordIndex(const Command& cmd, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words after "--" are plain arguments, so none of them may select a subcommand.
    if (s == "--") return std::nullopt;
    const bool hasValue = s.find('=') != std::string::npos;
    if (s.starts_with("--")) {
      if (!hasValue && !isSwitch(cmd.FindFlag(std::string_view(s).substr(2)))) ++i;
      continue;
    }
    if (s.starts_with("-")) {
      // Only a single letter such as "-o" can need the next word; "-ox" is longer and is taken to
      // carry its value. A lone "-" is skipped as well and never names a command.
      if (!hasValue && s.size() == 2 && !isSwitch(cmd.FindShorthand(s[1]))) ++i;
      continue;
    }
    if (!s.empty()) return i;
  }
  return std::nullopt;
}

// The command pointer refers into the tree and does not own it. It is set even when there is an
// error.
struct Found {
  Command* cmd;
  std::vector<std::string> args;     // the words for the selected command, flags included
  std::optional<std::string> error;  // an unknown command word at the root
};

std::string unknownCommandMessage(const Command& parent, const std::string& word) {
  std::string msg = "unknown command " + quote::Quote(word) + " for " + quote::Quote(parent.CommandPath());
  // Suggestions come from the children of the command where the descent stopped, one per line with
  // a tab in front.
  const std::vector<std::string> suggestions = detail::Suggestions(parent, word);
  if (!suggestions.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (const std::string& s : suggestions) msg += "\t" + s + "\n";
  }
  return msg;
}

// Descends from cmd by the first non-flag word at each level. A word that names no subcommand ends
// the descent; at the root (which has no action to take it) it is an error.
Found findCommand(Command& cmd, std::vector<std::string> args) {
  // Each level removes one word, so the descent ends. For "completion bash --no-descriptions" the
  // root takes "completion", that command takes "bash", and bash is left with the flag alone.
  const std::optional<std::size_t> index = commandWordIndex(cmd, args);
  if (!index) return {&cmd, std::move(args), std::nullopt};
  // A copy, because args is changed or moved from below.
  const std::string word = args[*index];
  if (Command* child = cmd.FindChild(word)) {
    // Only the command word is removed. Flags that stood before it stay in args and are later
    // parsed against the flags of the command finally selected.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*index));
    return findCommand(*child, std::move(args));
  }
  // A root without children has nothing to choose from, so its words pass through as arguments.
  // Below the root, unmatched words do the same.
  if (cmd.parent() == nullptr && !cmd.children().empty())
    return {&cmd, std::move(args), unknownCommandMessage(cmd, word)};
  return {&cmd, std::move(args), std::nullopt};
}

// ---- parsing flags ---------------------------------------------------------------------------

using Parsed = std::expected<std::vector<std::string>, std::string>;

// Go's strconv.ParseBool, which operators of such tools know from --flag=false.
std::optional<bool> parseBool(std::string_view v) {
  // Only these spellings count; "yes" or an empty text gives no value, which setFlag reports as an
  // error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Returns the error text, or nothing on success. A rejected value leaves both the flag's value and
// its changed mark as they were.
std::optional<std::string> setFlag(Flag& flag, const std::string& value) {
  if (flag.takesValue) {
    flag.value = value;
  } else {
    const std::optional<bool> b = parseBool(value);
    if (!b) {
      const std::string display =
          flag.shorthand != 0 ? std::string("-") + flag.shorthand + ", --" + flag.name : "--" + flag.name;
      return "invalid argument " + quote::Quote(value) + " for " + quote::Quote(display) + " flag: parsing " +
             quote::Quote(value) + ": invalid syntax";
    }
    // Stored in one spelling, so "--help=T" becomes "true" and callers can compare with that text
    // alone.
    flag.value = *b ? "true" : "false";
  }
  flag.changed = true;
  return std::nullopt;
}

// The member function of the same purpose returns a const pointer; parsing needs one it can write
// through.
Flag* findFlag(Command& cmd, std::string_view name) {
  for (Flag& f : cmd.flags())
    if (f.name == name) return &f;
  return nullptr;
}

Flag* findShorthand(Command& cmd, char shorthand) {
  for (Flag& f : cmd.flags())
    if (f.shorthand != 0 && f.shorthand == shorthand) return &f;
  return nullptr;
}

// "--name", "--name=value" or "--name value". next is the index of the following word; it advances
// past a value taken from it.
std::optional<std::string> parseLong(Command& cmd, const std::string& s, const std::vector<std::string>& args,
                                     std::size_t& next) {
  const std::string body = s.substr(2);
  // The body is not empty, since parseFlags handles "--" before calling this. Forms such as "---x"
  // and "--=x" are refused here.
  if (body.front() == '-' || body.front() == '=') return "bad flag syntax: " + s;
  const std::size_t eq = body.find('=');
  const std::string name = body.substr(0, eq);
  Flag* flag = findFlag(cmd, name);
  if (flag == nullptr) return "unknown flag: --" + name;
  // Splits at the first '=', so "--out=a=b" gives "a=b", and "--out=" sets an empty value.
  if (eq != std::string::npos) return setFlag(*flag, body.substr(eq + 1));
  // A switch never takes the next word: in "--help false" the second word stays positional.
  if (!flag->takesValue) return setFlag(*flag, "true");
  // The next word is taken whatever it looks like, even when it starts with a dash.
  if (next < args.size()) return setFlag(*flag, args[next++]);
  return "flag needs an argument: " + s;
}

// "-abc": a group of one-letter flags; the first that takes a value takes the rest of the group
// ("-vx" or "-v=x") or, at the end of the group, the next word.
std::optional<std::string> parseShortGroup(Command& cmd, const std::string& s,
                                           const std::vector<std::string>& args, std::size_t& next) {
  std::string_view rest = std::string_view(s).substr(1);
  while (!rest.empty()) {
    const char c = rest.front();
    Flag* flag = findShorthand(cmd, c);
    // The cast keeps a byte above 127 from turning negative where char is signed. The message
    // shows the rest of the group from the failing letter on.
    if (flag == nullptr)
      return "unknown shorthand flag: " + quote::QuoteRune(static_cast<unsigned char>(c)) + " in -" +
             std::string(rest);
    // Applies to switches too, so "-h=false" is valid. For "-v=x" the rest is "v=x" and the value
    // is "x".
    if (rest.size() > 2 && rest[1] == '=') return setFlag(*flag, std::string(rest.substr(2)));
    if (!flag->takesValue) {
      // A switch uses up one letter and the loop goes on. With a switch a and a value flag o,
      // "-aox" sets a to true and then o to "x".
      if (auto err = setFlag(*flag, "true")) return err;
      rest.remove_prefix(1);
      continue;
    }
    if (rest.size() > 1) return setFlag(*flag, std::string(rest.substr(1)));
    if (next < args.size()) return setFlag(*flag, args[next++]);
    return "flag needs an argument: " + quote::QuoteRune(static_cast<unsigned char>(c)) + " in -" +
           std::string(rest);
  }
  return std::nullopt;
}

// Sets the command's flags from args and returns the positional words. Flags may stand anywhere
// among the words; "--" ends them.
Parsed parseFlags(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::size_t i = 0;
  while (i < args.size()) {
    // i already points at the following word here, and both parsers advance it by reference when
    // they take that word as a value.
    const std::string& s = args[i++];
    // A lone "-" and an empty word count as positional, not as flags.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const std::optional<std::string> err =
        s[1] == '-' ? parseLong(cmd, s, args, i) : parseShortGroup(cmd, s, args, i);
    // The first error ends parsing. Flags set before it keep their values until resetFlags runs on
    // this command again.
    if (err) return std::unexpected(*err);
  }
  return positional;
}

// ---- help layout -----------------------------------------------------------------------------

std::string trimRight(std::string s) {
  // Text made of white space alone has no last character to keep, so it is erased from position 0
  // and becomes empty.
  const auto end = s.find_last_not_of(" \t\n\r\f\v");
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// Declared ahead because this and isAvailable call each other, going one level down the tree each
// time until they reach commands without children.
bool hasAvailableSubcommands(const Command& cmd);

// Shown in listings and offered as a suggestion: runnable or grouping runnable ones; the help
// command is listed but never suggested.
bool isAvailable(const Command& cmd) {
  // Tested first, since Prepare gives the help command an action and it would otherwise count as
  // available. A tree holding nothing but help thus has no available subcommands.
  if (isHelpCommand(cmd)) return false;
  return static_cast<bool>(cmd.action) || hasAvailableSubcommands(cmd);
}

bool hasAvailableSubcommands(const Command& cmd) {
  return std::any_of(cmd.children().begin(), cmd.children().end(),
                     [](const auto& child) { return isAvailable(*child); });
}

std::string useLine(const Command& cmd) {
  // The parent contributes its full path and the command its whole use text, arguments included.
  // "[flags]" is added unless the author placed it in use already.
  std::string line = cmd.parent() != nullptr ? cmd.parent()->CommandPath() + " " + cmd.use : cmd.use;
  if (!cmd.flags().empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string joinedNameAndAliases(const Command& cmd) {
  std::string out = cmd.Name();
  for (const std::string& alias : cmd.aliases) out += ", " + alias;
  return out;
}

std::string availableCommands(const Command& cmd) {
  std::vector<const Command*> listed;
  // Names are padded to at least 11 characters, or to the longest child name, counting children
  // that are not listed. With two spaces before and one after, descriptions start 14 characters in
  // at the minimum width.
  std::size_t width = kMinNamePadding;
  for (const auto& child : cmd.children()) {
    width = std::max(width, child->Name().size());
    if (detail::IsListed(*child)) listed.push_back(child.get());
  }
  // Sorts pointers, so the children keep the order in which they were added.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  std::string out;
  for (const Command* child : listed) {
    std::string name = child->Name();
    name.resize(std::max(width, name.size()), ' ');
    out += "\n  " + name + " " + child->shortDesc;
  }
  return out;
}

// One line per flag, sorted by long name, descriptions in one column three spaces after the longest
// flag text. A line ends in a line feed; the caller trims the last.
std::string flagUsages(const Command& cmd) {
  std::vector<const Flag*> flags;
  for (const Flag& f : cmd.flags()) flags.push_back(&f);
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::pair<std::string, std::string>> lines;  // flag text, description
  std::size_t width = 0;
  for (const Flag* f : flags) {
    // The six spaces take the place of "  -h, ", so long names line up with or without a
    // shorthand.
    std::string text =
        f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (f->takesValue) text += " string";
    std::string usage = f->usage;
    // An empty text or a switch that starts off is the normal case, so no default is printed for
    // it.
    const bool isDefault = f->takesValue ? f->defaultValue.empty() : f->defaultValue == "false";
    if (!isDefault)
      usage += " (default " + (f->takesValue ? quote::Quote(f->defaultValue) : f->defaultValue) + ")";
    width = std::max(width, text.size());
    lines.emplace_back(std::move(text), std::move(usage));
  }
  std::string out;
  // A second pass, because the width is known only once every flag text is built. With "
  // --no-descriptions" (23) as the longest, "  -h, --help" (12) gets 23 - 12 + 3 = 14 spaces.
  for (const auto& [text, usage] : lines)
    out += text + std::string(width - text.size() + 3, ' ') + usage + "\n";
  return out;
}

void runHelp(Command& helpCmd, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // Words are looked up from the root, not below help, so "help completion bash" describes the
  // bash command. Prepare attaches this only to a child of the root, so the parent exists.
  Command& root = *helpCmd.parent();
  const Found found = findCommand(root, words);
  // Only an unknown first word is an error. An unknown word further on ends the descent, and the
  // help of the last command found is printed. No words at all print the root's own help.
  if (found.error) {
    err << "Unknown help topic " << quote::BackQuoteList(words) << "\n" << detail::UsageText(root);
    return;
  }
  out << detail::HelpText(*found.cmd);
}

void printError(std::ostream& err, const std::string& message) {
  err << "Error: " << message << "\n";
}

}  // namespace

// ---- exported pieces -------------------------------------------------------------------------

namespace detail {

void Prepare(Command& root, std::ostream& out, std::ostream& err) {
  const std::string program = root.Name();
  // A root without subcommands gets neither help nor completion, since its words are arguments for
  // its own action.
  if (!root.children().empty() && root.FindChild(kHelpName) == nullptr) root.AddCommand(newHelpCmd(program));
  if (!root.children().empty() && root.FindChild("completion") == nullptr)
    root.AddCommand(newCompletionCmd(program));
  // Comes after both commands are added, so they and their subcommands get the help flag as well.
  addHelpFlags(root);

  // The facility's own actions print on the streams of this run.
  if (Command* help = root.FindChild(kHelpName)) {
    // Holds references to this run's streams, so it may only be called while they exist. Each Run
    // assigns it anew, which replaces references from the run before.
    help->action = [&out, &err](Command& cmd, const std::vector<std::string>& words) {
      runHelp(cmd, words, out, err);
    };
  }
  if (Command* completion = root.FindChild("completion")) {
    for (const ShellInfo& info : kShells) {
      Command* sub = completion->FindChild(info.name);
      if (sub == nullptr) continue;
      const Shell shell = info.shell;
      sub->action = [&out, &root, shell](Command& cmd, const std::vector<std::string>&) {
        // Descriptions are written unless the switch was given; the subcommand's flags have been
        // parsed by the time this runs.
        out << CompletionScript(root, shell, cmd.FlagValue("no-descriptions") != "true");
      };
    }
  }
}

std::string HelpText(const Command& cmd) {
  std::string out;
  const std::string& desc = cmd.longDesc.empty() ? cmd.shortDesc : cmd.longDesc;
  // Trimming first leaves exactly one blank line before the usage text, however the description
  // ends.
  if (!desc.empty()) out += trimRight(desc) + "\n\n";
  // A command with neither an action nor children has nothing to show as usage, so its help is the
  // description alone.
  if (cmd.action || !cmd.children().empty()) out += UsageText(cmd);
  return out;
}

// Each section brings its own leading line breaks, so one that is left out leaves no gap, and the
// text ends in a single line feed.
std::string UsageText(const Command& cmd) {
  const bool subcommands = hasAvailableSubcommands(cmd);
  std::string out = "Usage:";
  if (cmd.action) out += "\n  " + useLine(cmd);
  if (subcommands) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.aliases.empty()) out += "\n\nAliases:\n  " + joinedNameAndAliases(cmd);
  if (!cmd.example.empty()) out += "\n\nExamples:\n" + cmd.example;
  if (subcommands) out += "\n\nAvailable Commands:" + availableCommands(cmd);
  if (!cmd.flags().empty()) out += "\n\nFlags:\n" + trimRight(flagUsages(cmd));
  if (subcommands)
    out += "\n\nUse \"" + cmd.CommandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

bool IsListed(const Command& cmd) {
  return isAvailable(cmd) || isHelpCommand(cmd);
}

bool IsHelpCommand(const Command& cmd) {
  return isHelpCommand(cmd);
}

std::size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // One row of the edit distance table is enough: after round i, row[j] is the distance between
  // the first i characters of a and the first j of b. It starts as 0, 1, 2 and so on, the cost of
  // inserting j characters.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because it is the diagonal value for the next column. A
      // swap of neighbours costs two: "hlep" against "help" gives 2, still within the limit
      // Suggestions uses.
      const std::size_t above = row[j];
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> Suggestions(const Command& parent, std::string_view word) {
  constexpr std::size_t kMaxDistance = 2;
  auto lowered = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string lowerWord = lowered(word);
  std::vector<std::string> out;
  for (const auto& child : parent.children()) {
    if (!isAvailable(*child)) continue;
    const std::string name = child->Name();
    // The prefix test catches shortened words that are too far off by distance: "comp" is 6 edits
    // from "completion" but begins it. An empty word is a prefix of every name.
    if (EditDistanceIgnoringCase(word, name) <= kMaxDistance || lowered(name).starts_with(lowerWord))
      out.push_back(name);
  }
  return out;
}

}  // namespace detail

// ---- dispatch --------------------------------------------------------------------------------

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Has to come first: the search below must see the help and completion commands, and parsing
  // must know the help flag.
  detail::Prepare(root, out, err);

  Found found = findCommand(root, args);
  if (found.error) {
    printError(err, *found.error);
    err << "Run '" << root.CommandPath() << " --help' for usage.\n";
    return 1;
  }

  Command& cmd = *found.cmd;
  // Done for the selected command only, and before parsing, which sets just the flags that were
  // given.
  resetFlags(cmd);
  const Parsed positional = parseFlags(cmd, found.args);
  // Checked before the help flag, so a bad flag is reported even when --help is also present.
  if (!positional) {
    printError(err, positional.error());
    err << detail::UsageText(cmd) << "\n";
    return 1;
  }

  // A command without an action only groups others, so it prints its help and any words left over
  // are ignored. "--help=false" does not count as asking for help.
  if (cmd.FlagValue("help") == "true" || !cmd.action) {
    out << detail::HelpText(cmd);
    return 0;
  }
  cmd.action(cmd, *positional);
  // Reached whenever the action returns, so 1 stands only for an unknown command or a bad flag.
  return 0;
}

}  // namespace tolv::platform::cli
