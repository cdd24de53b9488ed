/*
 * Drives Run against small in-memory command trees and compares the exit status, both output
 * streams and the recorded action calls with expected texts and values. Most tests are tables of
 * cases: a case builds a fresh tree, passes its words through the run helper, then checks the
 * Outcome. CommandTree supplies the program's own commands, while LayoutTree adds shapes that
 * those lack, and both record the calls of their actions so that a test can tell help or an error
 * from a real run. Edit distance and suggestions are tested directly through the detail functions,
 * and there the tree has to go through Prepare first.
 */
#include "platform/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/command_tree.h"

namespace tolv::platform::cli {
namespace {

using testing::CommandTree;
using testing::UnknownCommandText;

// The status starts at -1, which Run doesn't return, so a default Outcome can't pass for a success
// or a command-line error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs one command line with its own pair of string streams, so several calls on one tree don't
// mix their output. Only what Run and the facility's own actions print lands here; registered
// actions are observed through what the tree records.
Outcome run(Command& root, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = Run(root, args, out, err);
  return {status, out.str(), err.str()};
}

// Puts brackets around the words so that empty ones and word boundaries stay visible: {"",
// "version"} becomes "[][version]". LayoutTree's action uses it too, so its format is part of the
// expected strings in the flag tests, such as "args=[w]".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "[" + s + "]";
  return out;
}

// The expected texts are written out in full: they are what operators see, byte for byte.
const std::string kRootUsage = testing::kRootUsage;
const std::string kUpdateUsage = testing::kUpdateUsage;

// The description, one blank line, then the usage text. It has to stay below kRootUsage, because
// namespace-scope objects that need dynamic initialization are set up in the order of their
// definitions within a file.
const std::string kRootHelp = std::string(testing::kRootLongDesc) + "\n\n" + kRootUsage;
const std::string kUpdateHelp =
    std::string("Download the latest binary and restart the service\n\n") + kUpdateUsage;

// Only the usage part, as the error cases need it. With no subcommands, the command has neither an
// "Available Commands" block nor the closing "Use ..." line.
const std::string kVersionUsage =
    "Usage:\n"
    "  tolv-connect version [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for version\n";

// The "[command]" here comes from the command's own use text and doesn't stand for subcommands, so
// no list of commands follows. The "[flags]" after it is added by the layout.
const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type tolv-connect help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  tolv-connect help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// This command only groups others, so its usage line has "[command]" and no "[flags]" line. The
// names are padded to 11 columns plus one blank: "powershell" has 10 letters and gets two blanks,
// "bash" has 4 and gets eight.
const std::string kCompletionHelp =
    "Generate the autocompletion script for tolv-connect for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  tolv-connect completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"tolv-connect completion [command] --help\" for more information about a command.\n";

// ---- help ------------------------------------------------------------------------------------

TEST(CliHelp, PrintsHelpOnStandardOutputForEveryWayOfAskingForIt) {
  struct Case {
    std::vector<std::string> args;
    const std::string& help;
  };
  // Some rows fix less obvious rules. In {"-h", "update"} the switch stands before the command
  // word but still yields update's help. In {"help", "update", "extra"} the lookup keeps the
  // deepest command it found and ignores the rest. An unknown word below completion is no error,
  // unlike one directly below the root: completion has no action, so its help is printed with
  // status 0.
  const Case cases[] = {
      {{}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"--help=true"}, kRootHelp},
      {{"--help=false"}, kRootHelp},   // the root has no action, so help all the same
      {{"--", "version"}, kRootHelp},  // after "--" no word selects a command
      {{"update", "--help"}, kUpdateHelp},
      {{"update", "extra", "-h"}, kUpdateHelp},
      {{"-h", "update"}, kUpdateHelp},
      {{"update", "--version", "v1", "--help"}, kUpdateHelp},
      {{"help", "update"}, kUpdateHelp},
      {{"help", "update", "extra"}, kUpdateHelp},
      {{"help", "help"}, kHelpHelp},
      {{"help", "--help"}, kHelpHelp},
      {{"completion"}, kCompletionHelp},
      {{"completion", "nosuch"}, kCompletionHelp},
      {{"help", "completion"}, kCompletionHelp},
  };
  for (const Case& c : cases) {
    CommandTree tree;
    const Outcome o = run(*tree.root, c.args);
    EXPECT_EQ(o.status, 0) << join(c.args);
    EXPECT_EQ(o.out, c.help) << join(c.args);
    EXPECT_EQ(o.err, "") << join(c.args);
    // Matching text alone wouldn't show that the action stayed idle, since a registered action
    // doesn't print on these streams.
    EXPECT_TRUE(tree.calls.empty()) << join(c.args);
  }
}

TEST(CliHelp, CompletionSubcommandsHaveTheirOwnHelpWithTheNoDescriptionsSwitch) {
  // The help is checked by its start, its command path and its full ending, which leaves the
  // shell-specific instructions in between free to change.
  for (const char* shell : {"bash", "fish", "powershell", "zsh"}) {
    CommandTree tree;
    const Outcome o = run(*tree.root, {"completion", shell, "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with(std::string("Generate the autocompletion script for "))) << o.out;
    EXPECT_NE(o.out.find("tolv-connect completion " + std::string(shell)), std::string::npos) << o.out;
    // The longest flag sets the description column: "      --no-descriptions" is 23 characters
    // wide and three blanks follow, so the 12 characters of "  -h, --help" are filled up with 14
    // blanks to the same column 26.
    EXPECT_TRUE(o.out.ends_with("Usage:\n  tolv-connect completion " + std::string(shell) +
                                " [flags]\n\nFlags:\n"
                                "  -h, --help              help for " +
                                shell +
                                "\n"
                                "      --no-descriptions   disable completion descriptions\n"))
        << o.out;
  }
}

// A small tree that exercises the parts of the layout the program's own table does not: a name
// longer than the padding, a command with both an action and subcommands, aliases below the root,
// one-letter flags with values, defaults that need escaping, and descriptions with trailing blanks.
struct LayoutTree {
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // One entry for a call of the "run" action. The actionless "idle" and the long-named subcommand
  // add nothing.
  std::vector<std::string> ran;

  // The action of "run" captures this, so a LayoutTree has to stay where it was constructed;
  // moving one would leave the action writing to the old object.
  LayoutTree() {
    root->use = "app";
    // The trailing blanks and line feeds must not reach the help, which is expected to show "An
    // app" followed by a single blank line. As there is no longDesc, this text serves as the
    // description.
    root->shortDesc = "An app  \n\n";
    auto run = std::make_unique<Command>();
    run->use = "run [file]";
    run->shortDesc = "Run a file";
    // Only the end is trimmed; the blank line between the two sentences has to survive.
    run->longDesc = "Runs a file.\n\nIt waits for the end.\t \n";
    run->aliases = {"r", "go"};
    run->AddStringFlag("output", 'o', "", "where to write");
    run->AddBoolFlag("quiet", 'q', "say nothing");
    // The quotes and the line feed in this default have to appear escaped in help, so that the
    // entry stays on one line.
    run->AddStringFlag("name", "say \"hi\"\n", "a name");
    run->AddStringFlag("a-very-long-flag-name", "", "long");
    run->action = [this](Command& cmd, const std::vector<std::string>& args) {
      ran.push_back(cmd.Name() + " output=" + cmd.FlagValue("output") + " quiet=" + cmd.FlagValue("quiet") +
                    " args=" + join(args));
    };
    auto sub = std::make_unique<Command>();
    sub->use = "a-rather-long-subcommand";
    sub->shortDesc = "Long name";
    sub->action = [](Command&, const std::vector<std::string>&) {};
    // Has to come before run is moved into the root, since the local pointer is null afterwards.
    // The parent link set here stays valid because the move transfers ownership and leaves the
    // Command object at its address.
    run->AddCommand(std::move(sub));
    auto idle = std::make_unique<Command>();  // neither action nor subcommands: never listed
    idle->use = "idle";
    idle->shortDesc = "Does nothing";
    root->AddCommand(std::move(run));
    root->AddCommand(std::move(idle));
  }
};

TEST(CliLayout, FlagColumnPaddingDefaultsAliasesAndLongNames) {
  LayoutTree tree;
  const Outcome o = run(*tree.root, {"run", "--help"});
  EXPECT_EQ(o.status, 0);
  // The flags are sorted by long name, not by registration: "output" was declared first but comes
  // fourth. An empty default is left out, while a set one is quoted. There are two usage lines
  // because the command can run by itself and also has subcommands. The widest flag entry takes 36
  // characters, so the descriptions start after 39.
  EXPECT_EQ(o.out,
            "Runs a file.\n"
            "\n"
            "It waits for the end.\n"
            "\n"
            "Usage:\n"
            "  app run [file] [flags]\n"
            "  app run [command]\n"
            "\n"
            "Aliases:\n"
            "  run, r, go\n"
            "\n"
            "Available Commands:\n"
            "  a-rather-long-subcommand Long name\n"
            "\n"
            "Flags:\n"
            "      --a-very-long-flag-name string   long\n"
            "  -h, --help                           help for run\n"
            "      --name string                    a name (default \"say \\\"hi\\\"\\n\")\n"
            "  -o, --output string                  where to write\n"
            "  -q, --quiet                          say nothing\n"
            "\n"
            "Use \"app run [command] --help\" for more information about a command.\n");
}

TEST(CliLayout, RootUsesShortDescriptionAndListsOnlyRunnableCommands) {
  LayoutTree tree;
  const Outcome o = run(*tree.root, {});
  // The subcommands are listed alphabetically, so "run" comes last although it was registered
  // before completion and help. "idle" is missing because it neither runs nor groups anything, and
  // the aliases of "run" are not shown at this level.
  EXPECT_EQ(o.out,
            "An app\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  run         Run a file\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  // A command with neither action nor subcommands shows its description alone.
  EXPECT_EQ(run(*tree.root, {"idle"}).out, "Does nothing\n\n");
}

// The name column is at least 11 wide and grows only for a longer name. "a-twelve-chr" has 12
// letters, so the column becomes 12 and "completion" is followed by three blanks where it
// otherwise has two. The added completion and help commands share the same column.
TEST(CliLayout, NamePaddingGrowsWithTheLongestSubcommandName) {
  Command root;
  root.use = "app";
  for (const char* name : {"short", "a-twelve-chr", "x"}) {
    auto cmd = std::make_unique<Command>();
    cmd->use = name;
    cmd->shortDesc = "d";
    cmd->action = [](Command&, const std::vector<std::string>&) {};
    root.AddCommand(std::move(cmd));
  }
  const std::string out = run(root, {}).out;
  EXPECT_NE(out.find("\n  a-twelve-chr d\n  completion   Generate"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  short        d\n  x            d\n"), std::string::npos) << out;
}

// ---- dispatch and flags ----------------------------------------------------------------------

TEST(CliDispatch, SelectsTheCommandAndHandsItThePositionalWordsAndFlagValues) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> positional;
    std::string version;
  };
  // A word after a flag that takes a value is passed over while the command is sought: in
  // {"--version", "v4", "update"} the value v4 is not mistaken for a command. Empty words and a
  // lone "-" are neither flags nor command names, so they arrive as positional words in their
  // original order. An explicit empty value, "--version=", replaces the default "latest", and only
  // the first "=" splits name from value, so "--version=a=b" gives "a=b".
  const Case cases[] = {
      {{"version"}, "version", {}, ""},
      {{"version", "extra", "words"}, "version", {"extra", "words"}, ""},
      {{"version", "-"}, "version", {"-"}, ""},
      {{"update"}, "update", {}, "latest"},
      {{"update", "--version", "v2.0.0"}, "update", {}, "v2.0.0"},
      {{"update", "--version=v2.0.0"}, "update", {}, "v2.0.0"},
      {{"update", "--version="}, "update", {}, ""},
      {{"update", "--version=a=b"}, "update", {}, "a=b"},
      {{"update", "--version", "--"}, "update", {}, "--"},  // a value may look like a flag
      {{"update", "a", "--version", "v3", "b"}, "update", {"a", "b"}, "v3"},
      {{"--version", "v4", "update"}, "update", {}, "v4"},  // flags may come before the command word
      {{"update", "--", "--version", "x"}, "update", {"--version", "x"}, "latest"},
      {{"update", "--help=false"}, "update", {}, "latest"},
      {{"update", "-h=0"}, "update", {}, "latest"},
      {{"", "version", ""}, "version", {"", ""}, ""},
  };
  for (const Case& c : cases) {
    CommandTree tree;
    const Outcome o = run(*tree.root, c.args);
    EXPECT_EQ(o.status, 0) << join(c.args) << o.err;
    EXPECT_EQ(o.err, "") << join(c.args);
    // An ASSERT, because the next lines index calls[0]; a failure ends the whole test instead of
    // reading past an empty vector.
    ASSERT_EQ(tree.calls.size(), 1U) << join(c.args);
    EXPECT_EQ(tree.calls[0].command, c.command) << join(c.args);
    EXPECT_EQ(tree.calls[0].args, c.positional) << join(c.args);
    EXPECT_EQ(tree.calls[0].version, c.version) << join(c.args);
  }
}

TEST(CliDispatch, OneLetterFlagsAloneGroupedAndWithValues) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
  };
  // A group is read letter by letter. In "-qo f w" the switch q becomes true, then o needs a
  // value, finds nothing left in its group and takes the next word f, leaving w as positional. In
  // "-qof" the rest of the group, "f", is the value. An "=" right after the letter is dropped, so
  // "-o=f" also gives "f".
  const Case cases[] = {
      {{"run", "-o", "f"}, "run output=f quiet=false args="},
      {{"run", "-of"}, "run output=f quiet=false args="},
      {{"run", "-o=f"}, "run output=f quiet=false args="},
      {{"run", "-qo", "f", "w"}, "run output=f quiet=true args=[w]"},
      {{"run", "-qof"}, "run output=f quiet=true args="},
      {{"run", "-q=false", "w"}, "run output= quiet=false args=[w]"},
      {{"run", "w", "--quiet", "--output", "x"}, "run output=x quiet=true args=[w]"},
      {{"run", "a-rather-long-subcommand", "x"}, ""},  // the subcommand runs instead
  };
  for (const Case& c : cases) {
    LayoutTree tree;
    const Outcome o = run(*tree.root, c.args);
    EXPECT_EQ(o.status, 0) << join(c.args) << o.err;
    // The subcommand's action records nothing, so this row can only show that the parent's action
    // did not run and that the status was 0.
    if (c.ran.empty()) {
      EXPECT_TRUE(tree.ran.empty()) << join(c.args);
    } else {
      EXPECT_EQ(tree.ran, std::vector<std::string>{c.ran}) << join(c.args);
    }
  }
}

// A tree may be run repeatedly, so parsed values must be reset before a new parse; otherwise the
// second update would still see "v9" instead of "latest".
TEST(CliDispatch, RunningTwiceOnOneTreeStartsFromTheDefaultsAndAddsNothingTwice) {
  CommandTree tree;
  run(*tree.root, {"update", "--version", "v9"});
  const Outcome second = run(*tree.root, {"update"});
  ASSERT_EQ(tree.calls.size(), 2U);
  EXPECT_EQ(tree.calls[1].version, "latest");
  // The full texts are compared because a second help switch, help or completion command would
  // show up as an extra line.
  EXPECT_EQ(run(*tree.root, {}).out, kRootHelp);
  EXPECT_EQ(run(*tree.root, {"update", "-h"}).out, kUpdateHelp);
}

// ---- errors ----------------------------------------------------------------------------------

TEST(CliErrors, CommandLineErrorsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Suggestions accept a small edit distance or a prefix, both ignoring case: "st" is 3 edits from
  // "start" but is its prefix. In {"--version", "update"} the unknown flag takes "update" as its
  // value, so no command is selected and the root's usage is shown. In "-hx" the letter h is
  // accepted first, yet the error on x wins over help. An unknown long flag is named without its
  // value: "--nosuch=1" is reported as "--nosuch". Flag errors end with an extra line feed after
  // the usage text.
  const Case cases[] = {
      {{"stat"}, UnknownCommandText("\"stat\"", {"start", "status", "stop"})},
      {{"st"}, UnknownCommandText("\"st\"", {"start", "status", "stop"})},
      {{"Version"}, UnknownCommandText("\"Version\"", {"version"})},
      {{"UPD"}, UnknownCommandText("\"UPD\"", {"update"})},
      {{"comp"}, UnknownCommandText("\"comp\"", {"completion"})},
      {{"otc"}, UnknownCommandText("\"otc\"", {})},
      {{"tolv-connect"}, UnknownCommandText("\"tolv-connect\"", {})},
      {{"hepl"}, UnknownCommandText("\"hepl\"", {})},  // help is never suggested
      {{"say \"hi\"\n\t\x01\xff"}, UnknownCommandText("\"say \\\"hi\\\"\\n\\t\\x01\\xff\"", {})},
      {{"nosuch", "--version"}, UnknownCommandText("\"nosuch\"", {})},  // the command word is checked first
      {{"--version"}, "Error: unknown flag: --version\n" + kRootUsage + "\n"},
      {{"--version", "update"}, "Error: unknown flag: --version\n" + kRootUsage + "\n"},
      {{"-x"}, "Error: unknown shorthand flag: 'x' in -x\n" + kRootUsage + "\n"},
      {{"update", "--version"}, "Error: flag needs an argument: --version\n" + kUpdateUsage + "\n"},
      {{"version", "--version", "x"}, "Error: unknown flag: --version\n" + kVersionUsage + "\n"},
      {{"version", "extra", "--nosuch=1"}, "Error: unknown flag: --nosuch\n" + kVersionUsage + "\n"},
      {{"version", "-hx"}, "Error: unknown shorthand flag: 'x' in -x\n" + kVersionUsage + "\n"},
      {{"version", "-\"h"}, "Error: unknown shorthand flag: '\"' in -\"h\n" + kVersionUsage + "\n"},
      {{"version", "-'"}, "Error: unknown shorthand flag: '\\'' in -'\n" + kVersionUsage + "\n"},
      {{"version", "---x"}, "Error: bad flag syntax: ---x\n" + kVersionUsage + "\n"},
      {{"version", "--=x"}, "Error: bad flag syntax: --=x\n" + kVersionUsage + "\n"},
      {{"version", "--help=maybe"},
       "Error: invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax\n" +
           kVersionUsage + "\n"},
  };
  for (const Case& c : cases) {
    CommandTree tree;
    const Outcome o = run(*tree.root, c.args);
    EXPECT_EQ(o.status, 1) << join(c.args);
    EXPECT_EQ(o.err, c.err) << join(c.args);
    EXPECT_EQ(o.out, "") << join(c.args);
    EXPECT_TRUE(tree.calls.empty()) << join(c.args);
  }
}

TEST(CliErrors, OneLetterFlagErrorsNameTheLetterAndTheRestOfTheGroup) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // The text after "in" starts at the failing letter, so letters already accepted are gone: "-qzo"
  // is reported as 'z' in -zo. For the two-byte character, the first byte C3 is taken as code
  // point U+00C3, whose UTF-8 form is C3 83, while the rest of the group is printed with its bytes
  // unchanged.
  const Case cases[] = {
      {{"run", "-o"}, "Error: flag needs an argument: 'o' in -o\n"},
      {{"run", "-qo"}, "Error: flag needs an argument: 'o' in -o\n"},
      {{"run", "-qzo"}, "Error: unknown shorthand flag: 'z' in -zo\n"},
      {{"run", "--output"}, "Error: flag needs an argument: --output\n"},
      // A lone byte of a multi-byte character is shown as the character with that code point.
      {{"run", "-\xc3\xa9"}, "Error: unknown shorthand flag: '\xc3\x83' in -\xc3\xa9\n"},
      {{"run", "-\x01"}, "Error: unknown shorthand flag: '\\x01' in -\x01\n"},
  };
  for (const Case& c : cases) {
    LayoutTree tree;
    const Outcome o = run(*tree.root, c.args);
    EXPECT_EQ(o.status, 1) << join(c.args);
    // The usage after the error belongs to the selected command, not to the root.
    EXPECT_TRUE(o.err.starts_with(c.firstLine + "Usage:\n  app run [file] [flags]\n")) << o.err;
    EXPECT_TRUE(o.err.ends_with("for more information about a command.\n\n")) << o.err;
    EXPECT_TRUE(tree.ran.empty());
  }
}

TEST(CliErrors, HelpForAnUnknownTopicShowsTheRootUsageOnStandardErrorWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // Words are shown in backquotes where possible. One that contains a backquote or a line feed is
  // put in double quotes with escapes instead, while a tab may stay as it is. The "--" only ends
  // the flags and is not part of the topic.
  const Case cases[] = {
      {{"help", "nosuch"}, "Unknown help topic [`nosuch`]\n"},
      {{"help", "no", "such"}, "Unknown help topic [`no` `such`]\n"},
      {{"help", "a`b", "tab\there", "nl\n"}, "Unknown help topic [\"a`b\" `tab\there` \"nl\\n\"]\n"},
      {{"help", "--", "nosuch"}, "Unknown help topic [`nosuch`]\n"},
  };
  for (const Case& c : cases) {
    CommandTree tree;
    const Outcome o = run(*tree.root, c.args);
    EXPECT_EQ(o.status, 0) << join(c.args);
    EXPECT_EQ(o.out, "") << join(c.args);
    // The usage follows without the extra line feed that flag errors add. The status is 0 because
    // the command line itself was valid and the help action ran.
    EXPECT_EQ(o.err, c.firstLine + kRootUsage) << join(c.args);
  }

  CommandTree tree;
  // A bad flag on help itself fails in parsing, before the action runs, so it is an ordinary
  // command-line error with status 1 and help's own usage.
  const Outcome flagError = run(*tree.root, {"help", "--nosuch"});
  EXPECT_EQ(flagError.status, 1);
  EXPECT_TRUE(flagError.err.starts_with(
      "Error: unknown flag: --nosuch\nUsage:\n  tolv-connect help [command] [flags]\n"))
      << flagError.err;
}

// ---- suggestions -----------------------------------------------------------------------------

TEST(CliSuggestions, EditDistanceIgnoresCase) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  // Insertions, deletions and replacements count one each. "stat" to "stop" replaces two letters.
  // "abc" to "cab" costs 2, by inserting a c in front and deleting the last one, where comparing
  // position by position would give 3.
  const Case cases[] = {
      {"", "", 0},           {"", "stop", 4},           {"stat", "start", 1},     {"stat", "stop", 2},
      {"stat", "status", 2}, {"VERSION", "version", 0}, {"kitten", "sitting", 3}, {"st", "logs", 4},
      {"abc", "cab", 2},
  };
  for (const Case& c : cases) {
    // Both directions are checked, since the distance must not depend on which text comes first.
    EXPECT_EQ(detail::EditDistanceIgnoringCase(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(detail::EditDistanceIgnoringCase(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

TEST(CliSuggestions, CloseOrPrefixedNamesInRegistrationOrder) {
  CommandTree tree;
  std::ostringstream out, err;
  // Suggestions looks at the tree as it stands, so without this call the completion command would
  // not exist and the "c" row would fail.
  detail::Prepare(*tree.root, out, err);
  struct Case {
    const char* word;
    std::vector<std::string> names;
  };
  // These rows pin the limit of 2 edits. "unistall" becomes "install" by turning u into i and
  // dropping the next i, so both names qualify. "instal" is 3 edits from "uninstall" and is no
  // prefix of it, so only "install" is offered. Swapped letters, as in "confgi", count as 2.
  const Case cases[] = {
      {"stat", {"start", "status", "stop"}},
      {"s", {"start", "status", "stop"}},  // prefixes
      {"Stat", {"start", "status", "stop"}},
      {"confgi", {"config"}},
      {"instal", {"install"}},
      {"unistall", {"install", "uninstall"}},
      {"c", {"config", "completion"}},  // completion is registered last
      {"help", {}},
      {"xyzzy", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::Suggestions(*tree.root, c.word), c.names) << c.word;
}

// ---- completion commands ---------------------------------------------------------------------

TEST(CliCompletion, EachShellCommandPrintsItsScript) {
  struct Case {
    const char* shell;
    const char* firstLine;
  };
  // The bash entry has no line feed, so its first line may continue after the program name; the
  // other three fix the whole line.
  const Case cases[] = {
      {"bash", "# bash completion for tolv-connect"},
      {"zsh", "#compdef tolv-connect\n"},
      {"fish", "# fish completion for tolv-connect\n"},
      {"powershell", "# powershell completion for tolv-connect\n"},
  };
  for (const Case& c : cases) {
    CommandTree tree;
    const Outcome withDescriptions = run(*tree.root, {"completion", c.shell});
    EXPECT_EQ(withDescriptions.status, 0);
    EXPECT_TRUE(withDescriptions.out.starts_with(c.firstLine)) << c.shell;
    // The description of the version command serves as a probe: it has to be in the script by
    // default and gone with --no-descriptions.
    EXPECT_NE(withDescriptions.out.find("Show the installed version"), std::string::npos) << c.shell;

    const Outcome without = run(*tree.root, {"completion", c.shell, "--no-descriptions"});
    EXPECT_EQ(without.status, 0);
    EXPECT_TRUE(without.out.starts_with(c.firstLine)) << c.shell;
    EXPECT_EQ(without.out.find("Show the installed version"), std::string::npos) << c.shell;
    // Leaving out descriptions must not drop the candidates themselves, so the command name still
    // has to be found.
    EXPECT_NE(without.out.find("version"), std::string::npos) << c.shell;
  }
}

}  // namespace
}  // namespace tolv::platform::cli
