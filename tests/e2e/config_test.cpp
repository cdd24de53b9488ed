/*
 * Runs the config command in a temporary directory, answers its five questions and checks the
 * screen text, the saved JSON file and the directories it creates. The first tests feed the
 * answers through standard input; the later ones use a pseudo-terminal, because hiding the key and
 * handling Ctrl-C or Ctrl-D need a real terminal. At the terminal a test waits for each prompt
 * before it types, and for echo to be off before it types the key. Rejected answers and failed
 * saves still exit with 0, so those tests rely on the output and the files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tolv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Relative on purpose: the program runs with the temporary directory as its working directory, and
// its messages show the path in this form.
constexpr const char* kConfigRel = "etc/xb-operation-tolv-connect.json";
constexpr const char* kBanner = "=== tolv-connect configuration ===\n";
// The prompts stand on one line because piped answers are not echoed, so no line feed appears
// between them.
constexpr const char* kPrompts =
    "XB-Deroduvuz WebAPI URL:API Key: Path to PDF directory (e.g. /home/pi/pdfs): Path to JSON directory "
    "(e.g. /home/pi/jsons): Path to quarantine directory (e.g. /home/pi/quarantine): ";

mode_t modeOf(const fs::path& p) {
  // Zeroed, so a failed stat reports a failure and returns mode 0 rather than garbage.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigCommand : public ::testing::Test {
 protected:
  // The command does not create etc/ itself; WriteFailureNamesTheFile removes it to make the save
  // fail.
  void SetUp() override { fs::create_directory(root_ / "etc"); }

  ProcessResult runConfig(const std::string& input) {
    RunOptions o;
    o.cwd = root_.str();
    o.stdinData = input;
    return RunProcess({TOLV_TEST_BINARY, "config"}, o);
  }
  ProcessResult runValidate() {
    RunOptions o;
    o.cwd = root_.str();
    return RunProcess({TOLV_TEST_BINARY, "validate"}, o);
  }
  std::string dir(const std::string& rel) const { return (root_ / rel).string(); }

  TempDir root_;
};

TEST_F(ConfigCommand, PipedAnswersWriteTheFileThatValidates) {
  const ProcessResult r =
      runConfig("https://192.0.2.10:8443/upload\nkey\n" + dir("a") + "\n" + dir("b") + "\n\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            std::string(kBanner) + kPrompts + "Configuration saved successfully at " + kConfigRel + "\n");
  EXPECT_EQ(r.err, "");
  // Of the URL only scheme, host and port are kept, so /upload is gone. The file ends without a
  // line feed.
  EXPECT_EQ(ReadFile(root_ / kConfigRel),
            "{\n  \"api_key\": \"key\",\n  \"api_url\": \"https://192.0.2.10:8443\",\n"
            "  \"pdf_dir\": \"" +
                dir("a") + "\",\n  \"json_dir\": \"" + dir("b") + "\",\n  \"quarantine_dir\": \"\"\n}");
  EXPECT_EQ(modeOf(root_ / kConfigRel), 0600U);
  EXPECT_TRUE(fs::is_directory(dir("a")));
  EXPECT_TRUE(fs::is_directory(dir("b")));

  const ProcessResult v = runValidate();
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "Configuration is valid.\n");
}

TEST_F(ConfigCommand, AnswerIsTheFirstWordOfEachLine) {
  // Blanks (Unicode ones included) around a word, a second word, CR LF line ends, quotes and
  // backslashes typed as they are, and a last line without a line feed.
  const std::string input = "  http://h/x extra words\r\n\xC2\xA0k\"e\\y\xE2\x80\x83more\n\t" + dir("p") +
                            "\r\n" + dir("j") + " " + dir("other") + "\n" + dir("q");
  const ProcessResult r = runConfig(input);
  EXPECT_EQ(r.out,
            std::string(kBanner) + kPrompts + "Configuration saved successfully at " + kConfigRel + "\n");
  // The key was typed as k"e\y; JSON puts a backslash before the quote and before the backslash.
  EXPECT_EQ(ReadFile(root_ / kConfigRel),
            "{\n  \"api_key\": \"k\\\"e\\\\y\",\n  \"api_url\": \"http://h\",\n"
            "  \"pdf_dir\": \"" +
                dir("p") + "\",\n  \"json_dir\": \"" + dir("j") + "\",\n  \"quarantine_dir\": \"" + dir("q") +
                "\"\n}");
  EXPECT_TRUE(fs::is_directory(dir("q")));
  EXPECT_FALSE(fs::exists(dir("other")));
}

TEST_F(ConfigCommand, EndOfInputStillShowsEveryPromptAndChangesNothing) {
  const ProcessResult r = runConfig("");
  EXPECT_EQ(r.exitCode, 0);
  // With every answer empty, only the URL's error is reported.
  EXPECT_EQ(r.out, std::string(kBanner) + kPrompts +
                       "Configuration is invalid: api_url is invalid: scheme must be http or https\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), 1) << "only etc/";
  EXPECT_TRUE(fs::is_empty(root_ / "etc"));
}

TEST_F(ConfigCommand, InvalidAnswersAreReportedAndNotWritten) {
  // The empty second line is the key.
  const ProcessResult r = runConfig("http://h\n\n" + dir("p") + "\n" + dir("j") + "\n\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + kPrompts +
                       "Configuration is invalid: invalid configuration: api_key must not be empty\n");
  EXPECT_FALSE(fs::exists(root_ / kConfigRel));
  EXPECT_TRUE(fs::is_directory(dir("p"))) << "validation creates the directories";
  EXPECT_TRUE(fs::is_directory(dir("j")));
}

TEST_F(ConfigCommand, ExistingFileKeepsItsModeAndGetsTheNewContent) {
  WriteFile(root_ / kConfigRel,
            "old content, much longer than anything the new one has got in it at all, "
            "old content, much longer than anything the new one has got in it at all");
  // 0640 differs from the 0600 a new file gets, so the check below can tell a kept mode from a
  // fresh one.
  ASSERT_EQ(::chmod((root_ / kConfigRel).c_str(), 0640), 0);
  const ProcessResult r = runConfig("http://h\nk\n" + dir("p") + "\n" + dir("j") + "\n\n");
  EXPECT_NE(r.out.find("Configuration saved successfully at"), std::string::npos) << r.out;
  EXPECT_EQ(modeOf(root_ / kConfigRel), 0640U);
  EXPECT_TRUE(ReadFile(root_ / kConfigRel).starts_with("{\n  \"api_key\": \"k\","))
      << ReadFile(root_ / kConfigRel);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "etc"), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(ConfigCommand, WriteFailureNamesTheFile) {
  fs::remove(root_ / "etc");
  const ProcessResult r = runConfig("http://h\nk\n" + dir("p") + "\n" + dir("j") + "\n\n");
  // The answers were valid, so the directories already exist when the save fails.
  EXPECT_EQ(r.out, std::string(kBanner) + kPrompts + "Failed to save config (did you run with sudo?): open " +
                       kConfigRel + ": no such file or directory\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(fs::is_directory(dir("p")));
}

// The process dies in the middle of writing the new file (here: killed by the file size limit): the
// old configuration must survive whole.
TEST_F(ConfigCommand, CrashWhileWritingKeepsTheOldFile) {
  const std::string old = "{\n  \"api_key\": \"old\",\n  \"api_url\": \"http://old\"\n}";
  WriteFile(root_ / kConfigRel, old);
  RunOptions o;
  o.cwd = root_.str();
  // The 300-character key alone takes the new file past the 100-byte limit. The kernel then sends
  // SIGXFSZ, which ends the process during the write.
  o.stdinData = "http://h\n" + std::string(300, 'k') + "\n" + dir("p") + "\n" + dir("j") + "\n\n";
  const ProcessResult r = RunProcess({"prlimit", "--fsize=100", TOLV_TEST_BINARY, "config"}, o);
  EXPECT_EQ(r.termSignal, SIGXFSZ) << r.out << r.err;
  EXPECT_EQ(ReadFile(root_ / kConfigRel), old);
}

// ---- the dialogue at a terminal ----------------------------------------------------------------

// The program on the slave side of a pseudo-terminal, as a user at a console would run it.
class PtySession {
 public:
  explicit PtySession(const std::string& cwd) {
    // forkpty makes the slave side the child's standard streams and its controlling terminal.
    // Without the latter, a typed Ctrl-C would not become a signal.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // The child leaves with _exit so that it never runs on into the test program's own code or
      // exit handlers. Status 126 means that chdir failed, 127 that the program could not be
      // started.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execl(TOLV_TEST_BINARY, TOLV_TEST_BINARY, "config", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtySession() {
    // A failed ASSERT leaves the test before Finish, so the child may still be running and has to
    // be killed and collected here.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Everything the terminal showed so far, after waiting until it ends with tail (or a time-out).
  bool WaitFor(const std::string& tail, std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Prompts end without a line feed, so the end of the screen is compared. Reading in steps of
    // 100 ms lets the deadline be checked while the program is silent.
    while (!screen_.ends_with(tail)) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(100)) return false;
    }
    return true;
  }
  // A visible prompt does not prove that echo is already off, and a key typed too early would show
  // on the screen. The settings read through the master are those of the pair.
  bool WaitForEcho(bool on, std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      termios t{};
      if (::tcgetattr(master_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool EchoIsOn() {
    termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // The negation is there because GCC still warns about an ignored write result after a plain cast
  // to void.
  void Type(const std::string& s) { (void)!::write(master_, s.data(), s.size()); }
  // Reads until the program has ended and the terminal has nothing more; returns its wait status.
  int Finish() {
    // The output is drained before waiting, since a program blocked on a full terminal buffer
    // would never end.
    while (readSome(200)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the child has been collected, so it neither kills nor waits again.
    status_ = status;
    return status;
  }
  const std::string& screen() const { return screen_; }

 private:
  // False when the terminal has been closed by the other side (or nothing came in time).
  bool readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    // With WNOHANG waitpid returns 0 while the child runs, so a quiet spell counts as success and
    // the callers keep reading.
    if (::poll(&p, 1, timeoutMs) <= 0) return ::waitpid(pid_, nullptr, WNOHANG) == 0;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    // On Linux, reading the master fails once the slave side is closed, which is the normal end of
    // a session.
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  // Empty until Finish has run.
  std::optional<int> status_;
  std::string screen_;
};

TEST_F(ConfigCommand, KeyIsHiddenAtATerminalAndFollowedByALineBreak) {
  PtySession s(root_.str());
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("XB-Deroduvuz WebAPI URL:")) << s.screen();
  EXPECT_TRUE(s.EchoIsOn());
  s.Type("https://192.0.2.10:8443/upload\n");
  ASSERT_TRUE(s.WaitFor("API Key: ")) << s.screen();
  ASSERT_TRUE(s.WaitForEcho(false)) << "echo must be off while the key is typed";
  s.Type("s3cr3t-key\n");
  ASSERT_TRUE(s.WaitFor("Path to PDF directory (e.g. /home/pi/pdfs): ")) << s.screen();
  EXPECT_TRUE(s.EchoIsOn()) << "echo must be back for the other answers";
  s.Type(dir("pdf") + "\n");
  ASSERT_TRUE(s.WaitFor("Path to JSON directory (e.g. /home/pi/jsons): ")) << s.screen();
  s.Type(dir("json") + "\n");
  ASSERT_TRUE(s.WaitFor("Path to quarantine directory (e.g. /home/pi/quarantine): ")) << s.screen();
  s.Type("\n");
  const int status = s.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The terminal turns each line feed into CR LF; the key never appears.
  EXPECT_EQ(s.screen(), std::string("=== tolv-connect configuration ===\r\n") +
                            "XB-Deroduvuz WebAPI URL:https://192.0.2.10:8443/upload\r\n"
                            "API Key: \r\n"
                            "Path to PDF directory (e.g. /home/pi/pdfs): " +
                            dir("pdf") + "\r\n" +
                            "Path to JSON directory (e.g. /home/pi/jsons): " + dir("json") + "\r\n" +
                            "Path to quarantine directory (e.g. /home/pi/quarantine): \r\n" +
                            "Configuration saved successfully at " + kConfigRel + "\r\n");
  // Hidden on the screen, the key must still reach the file complete.
  EXPECT_NE(ReadFile(root_ / kConfigRel).find("\"api_key\": \"s3cr3t-key\""), std::string::npos);
  EXPECT_TRUE(s.EchoIsOn());
}

TEST_F(ConfigCommand, CtrlCWhileTypingTheKeyRestoresEcho) {
  PtySession s(root_.str());
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("XB-Deroduvuz WebAPI URL:")) << s.screen();
  s.Type("http://h\n");
  ASSERT_TRUE(s.WaitFor("API Key: ")) << s.screen();
  ASSERT_TRUE(s.WaitForEcho(false));
  // No line feed follows, so the program is still waiting for the key when the interrupt comes.
  s.Type("half-typed");
  s.Type("\x03");  // the terminal's interrupt character
  const int status = s.Finish();
  // The program must die of SIGINT itself, not exit with a status of its own, and still have
  // restored echo before that.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(s.EchoIsOn()) << "the terminal must not be left without echo";
  EXPECT_EQ(s.screen().find("half-typed"), std::string::npos) << s.screen();
  EXPECT_FALSE(fs::exists(root_ / kConfigRel));
}

// End of input at the key prompt: the line still ends, and every later answer is empty as well.
TEST_F(ConfigCommand, EndOfInputAtTheKeyPromptStillEndsTheLine) {
  PtySession s(root_.str());
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("XB-Deroduvuz WebAPI URL:")) << s.screen();
  s.Type("http://h\n");
  ASSERT_TRUE(s.WaitFor("API Key: ")) << s.screen();
  ASSERT_TRUE(s.WaitForEcho(false));
  // On an empty line the terminal turns this into a read of 0 bytes, which the program takes as
  // end of input.
  s.Type("\x04");  // Ctrl-D on an empty line
  const int status = s.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The remaining prompts follow without a pause, as no answer can come any more. The URL was
  // given, so the message lists the key and two directories; an empty quarantine directory is no
  // error.
  EXPECT_TRUE(s.screen().ends_with(
      "API Key: \r\nPath to PDF directory (e.g. /home/pi/pdfs): Path to JSON directory (e.g. "
      "/home/pi/jsons): "
      "Path to quarantine directory (e.g. /home/pi/quarantine): Configuration is invalid: invalid "
      "configuration: "
      "api_key must not be empty; pdf_dir must not be empty; json_dir must not be empty\r\n"))
      << s.screen();
  EXPECT_TRUE(s.EchoIsOn());
}

}  // namespace
}  // namespace tolv::testing
