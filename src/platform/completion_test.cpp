/*
 * Renders completion scripts from a sample command tree and checks what each shell offers for a
 * partly typed line. The fixture adds a command with an awkward description, prepares the tree and
 * points the shells at a temporary home. A test then writes a script to a file and hands it to the
 * helper for its shell, which runs it in a child process and turns the output into lists to
 * compare. The helpers check the exit status themselves, so an empty expected list means that
 * completion ran and offered nothing, not that the shell failed. The PowerShell script is examined
 * as text instead.
 */
#include "platform/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/command_tree.h"
#include "support/process.h"
#include "support/temp_dir.h"

// The scripts are run by the real shells: bash through its programmable-completion variables, zsh
// through a pseudo-terminal that presses TAB, fish through `complete -C`.
namespace tolv::platform::cli {
namespace {

using testing::CommandTree;
using testing::RunOptions;
using testing::RunProcess;
using testing::TempDir;

// A description that the shells must show as it is, not expand or execute.
constexpr char kTrickyDesc[] = "Say 'hi' \"there\" $HOME `id` $(id) \\ & done; 100% sure";

// A final newline adds no empty element and empty text gives an empty list, so a shell that prints
// nothing compares equal to {}. Blank lines in the middle are kept and would fail a comparison.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Works on its own copy, so the const expected lists of a case table can be passed as they are.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class CompletionScripts : public ::testing::Test {
 protected:
  // The extra command has to be in the tree before Prepare and before any script is rendered from
  // it. Its name shares the prefix "s" with start, status and stop, which lets a test list it
  // among several matches.
  CompletionScripts() {
    auto say = std::make_unique<Command>();
    say->use = "say";
    say->shortDesc = kTrickyDesc;
    say->action = [](Command&, const std::vector<std::string>&) {};
    tree_.root->AddCommand(std::move(say));
    std::ostringstream out, err;
    detail::Prepare(*tree_.root, out, err);
    // The shells look for start-up files and user data under these directories, so the settings of
    // whoever runs the tests must not be found there.
    opts_.env = {{"HOME", home_.str()}, {"XDG_CONFIG_HOME", home_.str()}, {"XDG_DATA_HOME", home_.str()}};
    opts_.cwd = home_.str();
  }

  std::string writeScript(Shell shell, bool descriptions) {
    // Numbers the files across calls, so a second script in the same directory does not overwrite
    // the first.
    static int counter = 0;
    const auto path = dir_ / ("script" + std::to_string(++counter));
    testing::WriteFile(path, CompletionScript(*tree_.root, shell, descriptions));
    return path.string();
  }

  CommandTree tree_;
  TempDir dir_;
  TempDir home_;
  RunOptions opts_;
};

// ---- bash ------------------------------------------------------------------------------------

constexpr char kBashDriver[] = R"(
source "$1" || exit 2
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COLUMNS=300
__tolv_connect_complete || exit 3
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
)";

// Runs the driver on words, the split command line with the program's name first; the last word is
// the one being completed. For {"tolv-connect", "up"} the driver sees two arguments after its
// shift and sets COMP_CWORD to 1, the index of "up". An empty last word stands for a cursor after
// a space.
std::vector<std::string> bashComplete(const std::string& script, const std::vector<std::string>& words,
                                      const RunOptions& opts) {
  // With -c, the argument after the command text becomes $0, hence the second "bash"; the script
  // is then $1 and the words follow from $2.
  std::vector<std::string> argv = {"bash", "--norc", "--noprofile", "-c", kBashDriver, "bash", script};
  argv.insert(argv.end(), words.begin(), words.end());
  const testing::ProcessResult r = RunProcess(argv, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The driver ends with exit 0, so its status tells only of a script that could not be sourced
  // (2) or a completion function that failed (3). Other complaints from bash show up here.
  EXPECT_EQ(r.err, "");
  return splitLines(r.out);
}

TEST_F(CompletionScripts, BashCompletesCommandsAndFlagsWithDescriptionsWhenListing) {
  const std::string script = writeScript(Shell::Bash, true);
  struct Case {
    std::vector<std::string> words;  // the last is the word under the cursor
    std::vector<std::string> reply;
  };
  // A single match comes back as the bare word, since bash would insert it into the line. Several
  // matches are padded to the longest one plus two spaces before the description: "status" has 6
  // characters, so "start" gets 3 spaces and "stop" gets 4. The rows with an empty reply cover
  // flag values, unknown commands, words after "--" and a prefix in the wrong case.
  const Case cases[] = {
      {{"tolv-connect", "up"}, {"update"}},
      {{"tolv-connect", "st"},
       {"start   (Start the tolv-connect service)", "status  (Show the status of the tolv-connect service)",
        "stop    (Stop the tolv-connect service)"}},
      {{"tolv-connect", "update", "--v"}, {"--version"}},
      {{"tolv-connect", "update", "-"},
       {"--help     (help for update)", "-h         (help for update)",
        "--version  (Version to download (e.g. v1.2.3), defaults to latest)"}},
      {{"tolv-connect", "completion", "z"}, {"zsh"}},
      {{"tolv-connect", "completion", "zsh", "--no"}, {"--no-descriptions"}},
      {{"tolv-connect", "help", "comp"}, {"completion"}},  // help takes command paths
      {{"tolv-connect", "help", "completion", "f"}, {"fish"}},
      {{"tolv-connect", "-h", "up"}, {"update"}},                    // a switch takes no value
      {{"tolv-connect", "--nosuch", "version", "up"}, {"update"}},   // an unknown flag takes one
      {{"tolv-connect", "--help", "=", "false", "up"}, {"update"}},  // bash splits at "="
      {{"tolv-connect", "update", "--version", "=", "v"}, {}},
      {{"tolv-connect", "update", ""}, {}},
      {{"tolv-connect", "foo", ""}, {}},
      {{"tolv-connect", "completion", "foo", "b"}, {}},
      {{"tolv-connect", "--", ""}, {}},
      {{"tolv-connect", "Up"}, {}},
      {{"tolv-connect", "sa"}, {"say"}},
      {{"tolv-connect", "s"}, {}},  // checked below by count
  };
  for (const Case& c : cases) {
    // The reply in that row is only a placeholder; comparing it would fail.
    if (c.words.back() == "s") continue;
    EXPECT_EQ(bashComplete(script, c.words, opts_), c.reply) << c.words.back();
  }
  const std::vector<std::string> s = bashComplete(script, {"tolv-connect", "s"}, opts_);
  // Fatal, because s[0] is read next. The four are say, start, status and stop.
  ASSERT_EQ(s.size(), 4U);
  EXPECT_EQ(s[0], std::string("say     (") + kTrickyDesc + ")");  // shown as is, nothing expanded
}

// With descriptions off, even several matches are plain words without padding. The order is
// compared too: -h stays directly behind its long form instead of being sorted to the end.
TEST_F(CompletionScripts, BashOffersBareWordsWithoutDescriptions) {
  const std::string script = writeScript(Shell::Bash, false);
  EXPECT_EQ(bashComplete(script, {"tolv-connect", "st"}, opts_),
            (std::vector<std::string>{"start", "status", "stop"}));
  EXPECT_EQ(bashComplete(script, {"tolv-connect", "update", "-"}, opts_),
            (std::vector<std::string>{"--help", "-h", "--version"}));
}

// The driver calls the completion function by name and would pass even if the script never
// registered it. Here bash itself is asked, through complete -p, which function it has tied to the
// program; the && lets a failed source show in the exit status.
TEST_F(CompletionScripts, BashRegistersTheFunctionForTheProgram) {
  const std::string script = writeScript(Shell::Bash, true);
  const testing::ProcessResult r = RunProcess(
      {"bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p tolv-connect", "bash", script},
      opts_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F __tolv_connect_complete tolv-connect\n");
}

// ---- zsh -------------------------------------------------------------------------------------

// Starts an interactive zsh on a pseudo-terminal with the completion system (only its base
// functions, which keeps compinit quick), loads the script, and types the command line followed by
// TAB. A wrapper around compadd appends each offered match ("M word") and each displayed description
// line ("D text") to the result file; the TAB widget appends "END" when completion is over and then
// writes to a named pipe that the harness is waiting on. Only then is more typed, because pending
// input would make the completion system cut its work short.
constexpr char kZshHarness[] = R"ZSH(
zmodload zsh/zpty || exit 2
mkfifo $3.done || exit 2
zpty z zsh -f -i
zpty -w z "PS1='%% '; fpath=(\${(M)fpath:#*/Completion(|/Base)}); autoload -Uz compinit; compinit -u -D; source ${(q)1}; __out=${(q)3}"
zpty -w z 'compadd() { if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi; local -a __m; builtin compadd -O __m "$@"; local i=${@[(i)-d]}; print -rl -- "M "${^__m} >> $__out; (( i < $# )) && print -rl -- "D "${^${(P)${@[i+1]}}} >> $__out; builtin compadd "$@"; }'
zpty -w z '__tab() { _main_complete; print -r -- END >> $__out; print -r -- END > $__out.done; }; zle -C __tab complete-word __tab; bindkey "^I" __tab'
zpty -w z "echo __RE''ADY__"
zpty -r z out '*__READY__*'
zpty -w -n z "$2"$'\t'
read -r < $3.done
zpty -w z $'\C-u'"echo __DO''NE__"
zpty -r z out '*__DONE__*'
zpty -d z
)ZSH";

// What the harness left in its result file. Matches are a set because their order and repeats
// across several compadd calls don't matter here; finished tells whether the END mark was written.
struct ZshResult {
  std::set<std::string> matches;
  std::vector<std::string> displayed;
  bool finished = false;
};

// Types line into zsh, presses TAB and parses the result file. A line that ends in a space asks
// for a new word, while one without it completes the last word.
ZshResult zshComplete(const std::string& script, const std::string& line, const TempDir& dir,
                      const RunOptions& opts) {
  static int counter = 0;
  // Each run needs a fresh name: the harness appends to the result file, so old matches would mix
  // with new ones, and its mkfifo for the pipe beside it fails if that name already exists.
  const std::string result = (dir / ("zsh-result" + std::to_string(++counter))).string();
  // The second "zsh" is $0 again, so the script, the line and the result file arrive in the
  // harness as $1, $2 and $3.
  const testing::ProcessResult r = RunProcess({"zsh", "-f", "-c", kZshHarness, "zsh", script, line, result},
                                              opts, std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  ZshResult out;
  // The two-character prefix is cut off, so "M start" gives the match "start". Lines of any other
  // form are ignored.
  for (const std::string& l : splitLines(testing::ReadFile(result))) {
    if (l.starts_with("M ")) out.matches.insert(l.substr(2));
    if (l.starts_with("D ")) out.displayed.push_back(l.substr(2));
    if (l == "END") out.finished = true;
  }
  // Without this check, a completion that broke off early would look the same as one with no
  // matches, and the tests that expect an empty set would pass for the wrong reason.
  EXPECT_TRUE(out.finished) << line;
  return out;
}

// Searches for a part of a line, because a displayed line also holds the word and its padding in
// front of "-- description".
bool anyContains(const std::vector<std::string>& lines, const std::string& needle) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

TEST_F(CompletionScripts, ZshCompletesCommandsAndFlagsWithDescriptions) {
  const std::string script = writeScript(Shell::Zsh, true);

  ZshResult st = zshComplete(script, "tolv-connect st", dir_, opts_);
  EXPECT_EQ(st.matches, (std::set<std::string>{"start", "status", "stop"}));
  EXPECT_TRUE(anyContains(st.displayed, "-- Show the status of the tolv-connect service"))
      << st.displayed.size();

  EXPECT_EQ(zshComplete(script, "tolv-connect up", dir_, opts_).matches, std::set<std::string>{"update"});

  // Two dashes already typed rule out -h, so only the long flags remain.
  ZshResult flags = zshComplete(script, "tolv-connect update --", dir_, opts_);
  EXPECT_EQ(flags.matches, (std::set<std::string>{"--help", "--version"}));
  EXPECT_TRUE(anyContains(flags.displayed, "-- Version to download (e.g. v1.2.3), defaults to latest"));

  EXPECT_EQ(zshComplete(script, "tolv-connect completion ", dir_, opts_).matches,
            (std::set<std::string>{"bash", "fish", "powershell", "zsh"}));
  EXPECT_EQ(zshComplete(script, "tolv-connect help completion p", dir_, opts_).matches,
            std::set<std::string>{"powershell"});
  // An unknown command and a bare "--" both end the offers; the END check in zshComplete confirms
  // that completion really ran.
  EXPECT_TRUE(zshComplete(script, "tolv-connect foo ", dir_, opts_).matches.empty());
  EXPECT_TRUE(zshComplete(script, "tolv-connect -- ", dir_, opts_).matches.empty());

  ZshResult say = zshComplete(script, "tolv-connect sa", dir_, opts_);
  EXPECT_EQ(say.matches, std::set<std::string>{"say"});
}

TEST_F(CompletionScripts, ZshShowsDescriptionsAsTheyAre) {
  const std::string script = writeScript(Shell::Zsh, true);
  const ZshResult s = zshComplete(script, "tolv-connect s", dir_, opts_);
  EXPECT_TRUE(s.matches.contains("say"));
  // The whole text must appear after the separator. Had zsh expanded $HOME, run `id` or dropped a
  // quote or backslash, the search would find nothing.
  EXPECT_TRUE(anyContains(s.displayed, std::string("-- ") + kTrickyDesc))
      << ::testing::PrintToString(s.displayed);
}

TEST_F(CompletionScripts, ZshOffersBareWordsWithoutDescriptions) {
  const std::string script = writeScript(Shell::Zsh, false);
  const ZshResult st = zshComplete(script, "tolv-connect st", dir_, opts_);
  EXPECT_EQ(st.matches, (std::set<std::string>{"start", "status", "stop"}));
  // Each of the three descriptions contains "service", so its absence shows that none of them was
  // displayed.
  EXPECT_FALSE(anyContains(st.displayed, "service")) << ::testing::PrintToString(st.displayed);
}

// ---- fish ------------------------------------------------------------------------------------

std::vector<std::string> fishComplete(const std::string& script, const std::string& line,
                                      const RunOptions& opts) {
  // The script and the line travel as arguments, not pasted into the command text, so they need no
  // quoting. "; and" skips the completion when the script can't be sourced, which leaves a failing
  // exit status.
  const testing::ProcessResult r = RunProcess(
      {"fish", "--no-config", "-c", "source $argv[1]; and complete -C $argv[2]", script, line}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Sorted so that the tests don't depend on the order in which fish lists candidates. An expected
  // list must therefore be sorted as well.
  return sorted(splitLines(r.out));
}

TEST_F(CompletionScripts, FishCompletesCommandsAndFlagsWithDescriptions) {
  const std::string script = writeScript(Shell::Fish, true);
  struct Case {
    std::string line;
    std::vector<std::string> reply;
  };
  // Fish separates word and description with a tab, and unlike the bash replies a single match
  // keeps its description. In "--version v1 up" the word v1 is taken as the flag's value, so "up"
  // is still completed as a command. "update " gives nothing: flags are offered once a dash has
  // been typed.
  const Case cases[] = {
      {"tolv-connect up", {"update\tDownload the latest binary and restart the service"}},
      {"tolv-connect st",
       {"start\tStart the tolv-connect service", "status\tShow the status of the tolv-connect service",
        "stop\tStop the tolv-connect service"}},
      {"tolv-connect update --",
       {"--help\thelp for update", "--version\tVersion to download (e.g. v1.2.3), defaults to latest"}},
      {"tolv-connect completion ",
       {"bash\tGenerate the autocompletion script for bash",
        "fish\tGenerate the autocompletion script for fish",
        "powershell\tGenerate the autocompletion script for powershell",
        "zsh\tGenerate the autocompletion script for zsh"}},
      {"tolv-connect completion bash --no", {"--no-descriptions\tdisable completion descriptions"}},
      {"tolv-connect help sta",
       {"start\tStart the tolv-connect service", "status\tShow the status of the tolv-connect service"}},
      {"tolv-connect --version v1 up", {"update\tDownload the latest binary and restart the service"}},
      {"tolv-connect sa", {std::string("say\t") + kTrickyDesc}},
      {"tolv-connect foo ", {}},
      {"tolv-connect completion foo ", {}},
      {"tolv-connect -- ", {}},
      {"tolv-connect update ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(fishComplete(script, c.line, opts_), sorted(c.reply)) << c.line;
}

// No tab may follow the words here, since the lines are compared whole.
TEST_F(CompletionScripts, FishOffersBareWordsWithoutDescriptions) {
  const std::string script = writeScript(Shell::Fish, false);
  EXPECT_EQ(fishComplete(script, "tolv-connect st", opts_),
            (std::vector<std::string>{"start", "status", "stop"}));
  EXPECT_EQ(fishComplete(script, "tolv-connect update --", opts_),
            (std::vector<std::string>{"--help", "--version"}));
}

// ---- PowerShell (no shell here to run it: check its shape) -------------------------------------

// Every bracket outside quoted strings is closed in order.
bool bracketsBalanced(const std::string& script) {
  // The brackets still open, innermost last. For "([)]" it holds "([" when ")" arrives; the last
  // one is "[", so the check fails although the counts agree.
  std::string stack;
  // Single quotes alone switch this on; a bracket between double quotes counts like any other.
  bool inSingle = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (inSingle) {
      // A doubled quote is a literal one and does not end the string. In 'Say ''hi''' both pairs
      // are skipped and only the last quote closes it; the length test keeps the look-ahead inside
      // the text.
      if (c == '\'' && i + 1 < script.size() && script[i + 1] == '\'') {
        ++i;
      } else if (c == '\'') {
        inSingle = false;
      }
      continue;
    }
    // A comment may hold a lone apostrophe or bracket, so it is skipped up to its newline, which
    // the loop then steps over. One that runs to the end of the script stops the scan, and the
    // final check still applies.
    if (c == '#') {
      i = script.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '\'') inSingle = true;
    if (c == '(' || c == '[' || c == '{') stack += c;
    if (c == ')' || c == ']' || c == '}') {
      const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (stack.empty() || stack.back() != open) return false;
      stack.pop_back();
    }
  }
  // Text that ends inside a string or with a bracket open is not balanced.
  return stack.empty() && !inSingle;
}

TEST_F(CompletionScripts, PowerShellRegistersANativeCompleterWithTheWholeTable) {
  const std::string script = CompletionScript(*tree_.root, Shell::PowerShell, true);
  EXPECT_NE(script.find("Register-ArgumentCompleter -CommandName 'tolv-connect' -Native -ScriptBlock {"),
            std::string::npos);
  EXPECT_NE(script.find("[System.Management.Automation.CompletionResult]::new("), std::string::npos);
  EXPECT_TRUE(bracketsBalanced(script));
  EXPECT_NE(
      script.find("    $commands[''] = @(\n        ,@('completion', "
                  "'Generate the autocompletion script for the specified shell')\n        ,@('config', "),
      std::string::npos);
  // Tables are keyed by the command path, its names joined with a space.
  EXPECT_NE(script.find("    $commands['help completion'] = @(\n        ,@('bash', "), std::string::npos);
  // The closing parenthesis is part of the expected text, so an additional flag after --version
  // would fail here.
  EXPECT_NE(
      script.find("    $flags['update'] = @(\n        ,@('--help', 'help for update')\n        ,@('-h', "
                  "'help for update')\n        ,@('--version', 'Version to download (e.g. v1.2.3), "
                  "defaults to latest')\n    )\n"),
      std::string::npos);
  // Switches are the flags that take no value; --version is missing because the word after it
  // belongs to it.
  EXPECT_NE(script.find("    $switches['update'] = @('--help', '-h')\n"), std::string::npos);
  // A single quote inside a PowerShell single-quoted string is doubled.
  EXPECT_NE(script.find(",@('say', 'Say ''hi'' \"there\" $HOME `id` $(id) \\ & done; 100% sure')"),
            std::string::npos);

  const std::string bare = CompletionScript(*tree_.root, Shell::PowerShell, false);
  EXPECT_TRUE(bracketsBalanced(bare));
  // The row keeps its two-element shape when descriptions are off; just the text is gone.
  EXPECT_NE(bare.find(",@('update', '')"), std::string::npos);
  EXPECT_EQ(bare.find("Download the latest binary"), std::string::npos);
}

}  // namespace
}  // namespace tolv::platform::cli
