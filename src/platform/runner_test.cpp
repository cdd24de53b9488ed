#include "platform/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

struct OutcomeCase {
  const char* name;
  std::string script;
  std::optional<std::string> error;  // nullopt: success
};

TEST(RunProgram, ReportsHowTheProgramEnded) {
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
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

TEST(RunProgram, ReportsAProgramMissingFromPath) {
  Result<void> r = RunProgram("tolv-no-such-program", {}, ChildOutput::kDiscard);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start tolv-no-such-program: executable file not found in PATH");
}

// Points our standard output and error at a file for the lifetime of the object.
class CapturedStdio {
 public:
  explicit CapturedStdio(const std::filesystem::path& file) {
    std::fflush(nullptr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  // The child interrupts its parent, as a Ctrl-C at the terminal would reach both of them.
  Result<void> r =
      RunProgram("sh", {"-c", "kill -INT $PPID; kill -QUIT $PPID; exit 0"}, ChildOutput::kDiscard);
  EXPECT_TRUE(r.has_value()) << r.error().message();

  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace tolv::platform
