/*
 * Starts real programs, mostly short sh scripts, and checks the exact error text or output that
 * comes back. The script often does the observing: its exit status, its output or a signal it
 * sends tells what it saw of its standard input or did to its parent. Two helper objects change
 * process-wide state, PATH and descriptors 1 and 2, and put it back when they are destroyed, so
 * their scopes decide what a run sees. The scripts count on readlink and a mounted /proc.
 */
#include "platform/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

using namespace std::chrono_literals;

struct OutcomeCase {
  const char* name;
  std::string script;
  std::optional<std::string> error;  // nullopt: success
};

TEST(RunProgram, ReportsHowTheProgramEnded) {
  // In the interrupt case, "exit 0" follows the kill on purpose: a child that ignored SIGINT would
  // go on to succeed, and the case would fail. In the last case a different link target makes test
  // exit with 1, which shows up as an error.
  const OutcomeCase cases[] = {
      {"success", "exit 0", std::nullopt},
      {"non-zero exit", "exit 22", "exit status 22"},
      {"ended by a signal", "kill -TERM $$", "signal: terminated"},
      // Even though this process ignores interrupts while it waits, the child must not inherit that.
      {"interrupt reaches the child", "kill -INT $$; exit 0", "signal: interrupt"},
      {"standard input is the null device", "test \"$(readlink /proc/self/fd/0)\" = /dev/null", std::nullopt},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = RunProgram("sh", {"-c", c.script}, ChildOutput::kDiscard);
    if (c.error) {
      // ASSERT rather than EXPECT, since the error may only be read from a failed result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      // The streamed message is evaluated only when the check fails, so error() isn't touched on a
      // success.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

TEST(RunProgram, ReportsAProgramMissingFromPath) {
  Result<void> r = RunProgram("tolv-no-such-program", {}, ChildOutput::kDiscard);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start tolv-no-such-program: executable file not found in PATH");
}

// Sets PATH for the lifetime of the object.
class PathSetting {
 public:
  explicit PathSetting(const std::string& value) : saved_(std::getenv("PATH")) {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathSetting() {
    if (saved_) setenv("PATH", saved_->c_str(), 1);
  }
  // A copy would put PATH back a second time, at a moment of its own.
  PathSetting(const PathSetting&) = delete;
  PathSetting& operator=(const PathSetting&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(RunProgram, TakesTheFirstExecutableFileOfThatNameOnPath) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "a/tool");  // a directory is not a program
  std::filesystem::create_directories(dir / "b");
  testing::WriteFile(dir / "b/tool", "#!/bin/sh\nexit 3\n");  // not executable
  std::filesystem::create_directories(dir / "c");
  testing::WriteFile(dir / "c/tool", "#!/bin/sh\nexit 4\n");
  std::filesystem::permissions(dir / "c/tool", std::filesystem::perms(0755));
  std::filesystem::create_directories(dir / "d");
  testing::WriteFile(dir / "d/tool", "#!/bin/sh\nexit 5\n");
  std::filesystem::permissions(dir / "d/tool", std::filesystem::perms(0755));

  // The doubled colon leaves an empty entry, which by POSIX convention means the working
  // directory. The search must get past the directory in a, this empty entry and the plain file in
  // b.
  PathSetting path((dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                   (dir / "d").string());
  Result<void> r = RunProgram("tool", {}, ChildOutput::kDiscard);
  ASSERT_FALSE(r.has_value());
  // Each script has its own exit status, so the number tells which file ran: 3 would be b, 5 would
  // be d.
  EXPECT_EQ(r.error().message(), "exit status 4");

  // Both settings are alive from here on. They are destroyed in reverse order, so this one first
  // puts back the longer list and the earlier one then restores the original PATH.
  PathSetting onlyUnusable((dir / "a").string() + ":" + (dir / "b").string());
  r = RunProgram("tool", {}, ChildOutput::kDiscard);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start tool: executable file not found in PATH");
}

TEST(RunProgramOutput, ReturnsStandardOutputOnly) {
  // The cat ends at once because the null device is at end of file; on an inherited terminal it
  // would wait for input.
  Result<std::string> r = RunProgramOutput(
      "sh", {"-c", "echo out; echo err >&2; cat; echo \"stdin: $(readlink /proc/self/fd/0)\""}, 10s, 1024);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "out\nstdin: /dev/null\n");
}

TEST(RunProgramOutput, KeepsOnlyTheFirstBytesOfALongOutput) {
  // The script writes 3000 lines of 11 bytes, 33000 in all, against a limit of 100. It must still
  // end in success, so reaching the limit may not cut the program off.
  Result<std::string> r = RunProgramOutput(
      "sh", {"-c", "i=0; while [ $i -lt 3000 ]; do echo 0123456789; i=$((i+1)); done"}, 10s, 100);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += "0123456789\n";
  // Ten lines are 110 bytes; the first 100 are nine whole lines (99 bytes) and the "0" of the
  // tenth.
  EXPECT_EQ(*r, lines.substr(0, 100));
}

TEST(RunProgramOutput, ReportsFailuresAsRunProgramDoes) {
  // What was written before the failure is not returned: the result holds the error instead.
  Result<std::string> r = RunProgramOutput("sh", {"-c", "echo partial; exit 9"}, 10s, 1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exit status 9");
  r = RunProgramOutput("tolv-no-such-program", {}, 10s, 1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start tolv-no-such-program: executable file not found in PATH");
}

TEST(RunProgramOutput, KillsAProgramThatOutlivesTheTimeOut) {
  // Both ways of hanging: with the output still open, and after closing it.
  for (const char* script : {"echo started; exec sleep 60", "exec >&-; exec sleep 60"}) {
    // The exec makes sleep replace the shell, so the process killed is the one that hangs. In the
    // second script the output reaches its end at once, so the time limit must cover the wait for
    // the exit too, not only the reading.
    SCOPED_TRACE(script);
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> r = RunProgramOutput("sh", {"-c", script}, 300ms, 1024);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "timed out after 300 ms");
    // Far above 300 ms to allow for a slow machine, yet well below the 60 s that sleep would take
    // if it were waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

// Points our standard output and error at a file for the lifetime of the object.
class CapturedStdio {
 public:
  explicit CapturedStdio(const std::filesystem::path& file) {
    // Text still buffered in stdio would otherwise be written to the file later.
    std::fflush(nullptr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Both descriptors share one open file and so one offset: the second line lands after the
    // first instead of over it. The copies made by dup2 don't carry O_CLOEXEC, so the child
    // inherits them.
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStdio() {
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
  }

 private:
  int savedOut_;
  int savedErr_;
};

TEST(RunProgram, PassesThroughOrDiscardsOutput) {
  testing::TempDir dir;
  const std::string script = "echo to-stdout; echo to-stderr >&2";
  {
    // The inner scope ends the capture before the file is read below.
    CapturedStdio capture(dir / "inherited");
    ASSERT_TRUE(RunProgram("sh", {"-c", script}, ChildOutput::kInherit).has_value());
  }
  {
    CapturedStdio capture(dir / "discarded");
    ASSERT_TRUE(RunProgram("sh", {"-c", script}, ChildOutput::kDiscard).has_value());
  }
  EXPECT_EQ(testing::ReadFile(dir / "inherited"), "to-stdout\nto-stderr\n");
  EXPECT_EQ(testing::ReadFile(dir / "discarded"), "");
}

TEST(RunProgram, SurvivesAnInterruptWhileWaitingAndRestoresTheHandling) {
  // With the default action either signal would end the test process, so getting past the run
  // shows that they were ignored meanwhile.
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  // The child interrupts its parent, as a Ctrl-C at the terminal would reach both of them.
  Result<void> r =
      RunProgram("sh", {"-c", "kill -INT $PPID; kill -QUIT $PPID; exit 0"}, ChildOutput::kDiscard);
  EXPECT_TRUE(r.has_value()) << r.error().message();

  struct sigaction now {};
  // A null new action only queries the current one.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tolv::platform
