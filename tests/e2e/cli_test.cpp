/*
 * Runs the release binary as a child process and compares its exit status, standard output and
 * standard error with exact texts. One test looks at the command tree inside the test process
 * instead. The long expected texts come from the support headers, so a change of wording there
 * reaches several tests at once. Tests that loop over argument lists attach the command line to
 * each check, so a failure shows which case broke.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/root.h"
#include "support/command_tree.h"
#include "support/process.h"
#include "support/temp_dir.h"

// The command line of the real program: help, the unknown-command and flag errors, exit statuses.
namespace tolv::testing {
namespace {

std::string expectedRootUsage() {
  return kRootUsage;
}

std::string describe(const std::vector<std::string>& args) {
  std::string out = "tolv-connect";
  for (const std::string& a : args) out += " " + a;
  return out;
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  // The program goes first as argv[0]; the arguments follow unchanged.
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(CommandLine, AllTwelveCommandsAreRegisteredInOrderWithTheirDescriptions) {
  const auto root = cmd::NewRootCmd();
  const auto& table = TwelveCommands();
  // Has to be an ASSERT: the loop indexes the children by the table's size and would run past the
  // end of a shorter list.
  ASSERT_EQ(root->children().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& child = root->children()[i];
    EXPECT_EQ(child->Name(), table[i].first);
    EXPECT_EQ(child->shortDesc, table[i].second) << child->Name();
    EXPECT_TRUE(child->longDesc.empty()) << child->Name();
    EXPECT_TRUE(child->aliases.empty()) << child->Name();
    EXPECT_TRUE(static_cast<bool>(child->action)) << child->Name();
  }
}

TEST(CommandLine, RootHelpForNoArgumentsHelpFlagsAndTheHelpCommand) {
  const std::string help = std::string(kRootLongDesc) + "\n\n" + expectedRootUsage();
  // The empty list is the bare program, which must print the same help as the three explicit
  // forms.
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
  // Both words expect the same three suggestions. All three begin with "st", but only "status"
  // begins with "stat"; "start" differs from it by one letter and "stop" by two.
  const std::vector<std::string> sta = {"start", "status", "stop"};
  // The last case shows that a valid command after an unknown first word does not rescue the call:
  // the error names the first word.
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
  // The program is started under another name, yet the error and the help must read as if it had
  // its own.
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
  // The flag error ends with one more line feed after the usage than the unknown help topic below,
  // which also differs in exiting with 0.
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
  // In the last case the stray argument "x" must not keep -h from printing the help.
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
  // After the -c script, "bash" becomes $0, the script file $1 and "ver" $2. COMP_WORDS and
  // COMP_CWORD are set by hand as the shell would on Tab: word 0 is the program and word 1 the one
  // being completed. The candidates are printed one per line.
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
