#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "cmd/root.h"
#include "support/command_tree.h"
#include "support/process.h"
#include "support/temp_dir.h"

// The command line of the real program: help, the unknown-command and flag errors, exit statuses.
// The expected root help is built from the command table as written down for the program (name and
// short description of each of the twelve commands) for the commands that are registered so far.
namespace tolv::testing {
namespace {

// Names of the commands registered on the program's root, in registration order.
std::vector<std::string> registeredNames() {
  const auto root = cmd::NewRootCmd();
  std::vector<std::string> names;
  for (const auto& child : root->children()) names.push_back(child->Name());
  return names;
}

std::string expectedRootUsage() {
  std::map<std::string, std::string> shortDesc(TwelveCommands().begin(), TwelveCommands().end());
  shortDesc["help"] = "Help about any command";
  shortDesc["completion"] = "Generate the autocompletion script for the specified shell";
  std::vector<std::string> listed = registeredNames();
  listed.push_back("help");
  listed.push_back("completion");
  std::sort(listed.begin(), listed.end());

  std::string usage =
      "Usage:\n"
      "  tolv-connect [command]\n"
      "\n"
      "Aliases:\n"
      "  tolv-connect, xb-operation-tolv-connect, otc, xbotc, tolvc\n"
      "\n"
      "Available Commands:\n";
  for (std::string name : listed) {
    const std::string desc = shortDesc[name];
    name.resize(11, ' ');
    usage += "  " + name + " " + desc + "\n";
  }
  usage +=
      "\n"
      "Flags:\n"
      "  -h, --help   help for tolv-connect\n"
      "\n"
      "Use \"tolv-connect [command] --help\" for more information about a command.\n";
  return usage;
}

// Those of the given names that are registered, in registration order.
std::vector<std::string> registeredAmong(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : registeredNames())
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(name);
  return out;
}

std::string describe(const std::vector<std::string>& args) {
  std::string out = "tolv-connect";
  for (const std::string& a : args) out += " " + a;
  return out;
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(CommandLine, RegisteredCommandsFollowTheTableInOrderAndDescription) {
  const auto root = cmd::NewRootCmd();
  const auto& table = TwelveCommands();
  std::size_t next = 0;
  for (const auto& child : root->children()) {
    while (next < table.size() && table[next].first != child->Name()) ++next;
    ASSERT_LT(next, table.size()) << child->Name() << " is not in the table or registered out of order";
    EXPECT_EQ(child->shortDesc, table[next].second) << child->Name();
    EXPECT_TRUE(child->longDesc.empty()) << child->Name();
    EXPECT_TRUE(child->aliases.empty()) << child->Name();
    EXPECT_TRUE(static_cast<bool>(child->action)) << child->Name();
  }
}

TEST(CommandLine, RootHelpForNoArgumentsHelpFlagsAndTheHelpCommand) {
  const std::string help = std::string(kRootLongDesc) + "\n\n" + expectedRootUsage();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    const ProcessResult r = RunProcess(command(TOLV_RELEASE_BINARY, args));
    EXPECT_EQ(r.exitCode, 0) << describe(args);
    EXPECT_EQ(r.out, help) << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }
}

TEST(CommandLine, UnknownCommandsAreErrorsWithSuggestions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<std::string> sta = registeredAmong({"start", "status", "stop"});
  const Case cases[] = {
      {{"stat"}, UnknownCommandText("\"stat\"", sta)},
      {{"st"}, UnknownCommandText("\"st\"", sta)},
      {{"Version"}, UnknownCommandText("\"Version\"", {"version"})},  // names are case-sensitive
      {{"otc"}, UnknownCommandText("\"otc\"", {})},                   // aliases are not command words
      {{"otc", "version"}, UnknownCommandText("\"otc\"", {})},
  };
  for (const Case& c : cases) {
    const ProcessResult r = RunProcess(command(TOLV_RELEASE_BINARY, c.args));
    EXPECT_EQ(r.exitCode, 1) << describe(c.args);
    EXPECT_EQ(r.err, c.err) << describe(c.args);
    EXPECT_EQ(r.out, "") << describe(c.args);
  }
}

TEST(CommandLine, TheCommandPathIsTolvConnectWhateverTheFileIsCalled) {
  TempDir dir;
  const auto alias = dir / "xbotc";
  std::filesystem::create_symlink(TOLV_RELEASE_BINARY, alias);
  const ProcessResult r = RunProcess({alias.string(), "Version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, UnknownCommandText("\"Version\"", {"version"}));
  EXPECT_EQ(RunProcess({alias.string(), "--help"}).out,
            std::string(kRootLongDesc) + "\n\n" + expectedRootUsage());
}

TEST(CommandLine, VersionFlagOnTheRootIsAnUnknownFlag) {
  const ProcessResult r = RunProcess({TOLV_RELEASE_BINARY, "--version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: unknown flag: --version\n" + expectedRootUsage() + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, HelpForAnUnknownTopicPrintsTheRootUsageOnStandardError) {
  const ProcessResult r = RunProcess({TOLV_RELEASE_BINARY, "help", "nosuch"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "Unknown help topic [`nosuch`]\n" + expectedRootUsage());
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, HelpOfACommandThroughTheHelpCommandAndTheFlag) {
  const std::string versionHelp =
      "Show the installed version\n"
      "\n"
      "Usage:\n"
      "  tolv-connect version [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for version\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help", "version"}, {"version", "--help"}, {"version", "x", "-h"}}) {
    const ProcessResult r = RunProcess(command(TOLV_RELEASE_BINARY, args));
    EXPECT_EQ(r.exitCode, 0) << describe(args);
    EXPECT_EQ(r.out, versionHelp) << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
  }
}

// The script the program prints completes its own commands in a real bash.
TEST(CommandLine, BashCompletionScriptCompletesTheProgramsCommands) {
  TempDir dir;
  const ProcessResult script = RunProcess({TOLV_RELEASE_BINARY, "completion", "bash", "--no-descriptions"});
  ASSERT_EQ(script.exitCode, 0);
  WriteFile(dir / "tolv-connect.bash", script.out);
  const ProcessResult r = RunProcess(
      {"bash", "--norc", "--noprofile", "-c",
       "source \"$1\" && COMP_WORDS=(tolv-connect \"$2\") && COMP_CWORD=1 && __tolv_connect_complete && "
       "printf '%s\\n' \"${COMPREPLY[@]}\"",
       "bash", (dir / "tolv-connect.bash").string(), "ver"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "version\n");
}

}  // namespace
}  // namespace tolv::testing
