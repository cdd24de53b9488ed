#include "platform/atomic_replace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolv::platform::file {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, NewFileGetsModeLessUmask) {
  TempDir t;
  for (const auto& [mask, want] :
       {std::pair{mode_t{0}, mode_t{0600}}, {mode_t{022}, mode_t{0600}}, {mode_t{0277}, mode_t{0400}}}) {
    ::umask(mask);
    const fs::path p = t / ("new" + std::to_string(mask));
    ASSERT_FALSE(ReplaceFile(p.string(), "data", 0600));
    EXPECT_EQ(modeOf(p), want) << "umask " << std::oct << mask;
    EXPECT_EQ(ReadFile(p), "data");
  }
  ::umask(022);
  ASSERT_FALSE(ReplaceFile((t / "unit").string(), "u", 0644));
  EXPECT_EQ(modeOf(t / "unit"), 0644U);
  EXPECT_EQ(entries(t.path()).size(), 4U) << "no temporary file is left behind";
}

TEST(ReplaceFile, ExistingFileKeepsModeAndOwner) {
  TempDir t;
  const fs::path p = t / "cfg.json";
  WriteFile(p, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  ASSERT_FALSE(ReplaceFile(p.string(), "new", 0600));
  EXPECT_EQ(ReadFile(p), "new");
  EXPECT_EQ(modeOf(p), 0640U);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
  }
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"cfg.json"});
}

TEST(ReplaceFile, FollowsASymbolicLink) {
  TempDir t;
  fs::create_directory(t / "real");
  WriteFile(t / "real" / "cfg", "old");
  fs::create_symlink("real/cfg", t / "link");
  ASSERT_FALSE(ReplaceFile((t / "link").string(), "new", 0600));
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_EQ(ReadFile(t / "real" / "cfg"), "new");
}

TEST(ReplaceFile, ReportsErrorsNamingThePath) {
  TempDir t;
  const std::string inMissingDir = (t / "nodir" / "f").string();
  auto err = ReplaceFile(inMissingDir, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + inMissingDir + ": no such file or directory");
  err = ReplaceFile(t.str(), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + t.str() + ": is a directory");
}

// A write that fails part-way (here: the file size limit, as a full disk would) must leave the old
// file exactly as it was and no temporary file behind.
TEST(ReplaceFile, FailedWriteLeavesOldFileIntact) {
  TempDir t;
  const fs::path p = t / "cfg.json";
  const std::string old = "{\n  \"api_key\": \"old\"\n}";
  WriteFile(p, old);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto e = ReplaceFile(p.string(), std::string(100000, 'x'), 0600);
    const std::string msg = e ? e->message() : "no error";
    (void)!::write(pipeFds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char buf[512];
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "write " + p.string() + ": file too large");
  EXPECT_EQ(ReadFile(p), old);
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"cfg.json"});
}

}  // namespace
}  // namespace tolv::platform::file
