/*
 * Exercises the file operations on real files, links and FIFOs in a temporary directory that each
 * test makes for itself. MkdirAll, ReplaceFile and AppendAll return an optional error, so
 * EXPECT_FALSE on them means success, while ReadAll and OpenRegular are true when they hold a
 * value. The umask belongs to the whole process, so tests that check the mode of newly created
 * files set it themselves.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "support/temp_dir.h"

namespace tolv::platform::file {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Looks at a link itself, not its target, and masks off the file type.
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

TEST(ReadAll, ReturnsContentOrTheOpenError) {
  TempDir t;
  // The length of 3 keeps the NUL and the b, which a plain literal would lose.
  WriteFile(t / "f", std::string("a\0b", 3));
  EXPECT_EQ(ReadAll((t / "f").string()).value(), std::string("a\0b", 3));
  auto missing = ReadAll((t / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (t / "nope").string() + ": no such file or directory");
  // Opening a directory read-only succeeds, so the failure comes from read and the message says
  // so.
  auto dir = ReadAll(t.str());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.str() + ": is a directory");
}

TEST(ReadAll, FifoWithoutWriterDoesNotBlock) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadAll((t / "fifo").string()).value(), "");
}

TEST(MkdirAll, CreatesMissingParentsWithModeAndAcceptsExisting) {
  TempDir t;
  ::umask(022);
  const fs::path deep = t / "a" / "b" / "c";
  EXPECT_FALSE(MkdirAll(deep.string() + "/", 0755));
  EXPECT_EQ(modeOf(t / "a"), 0755U);
  EXPECT_EQ(modeOf(deep), 0755U);
  fs::permissions(t / "a", fs::perms(0700));
  EXPECT_FALSE(MkdirAll(deep.string(), 0755));
  EXPECT_EQ(modeOf(t / "a"), 0700U) << "an existing directory keeps its mode";
  // Only d is missing: mkdir finds each earlier prefix, dots included, already there and the walk
  // goes on.
  EXPECT_FALSE(MkdirAll((t / "a" / ".." / "a" / "." / "d").string(), 0755));
  EXPECT_TRUE(fs::is_directory(t / "a" / "d"));
}

TEST(MkdirAll, NamesTheElementThatIsNotADirectory) {
  TempDir t;
  WriteFile(t / "file", "x");
  auto err = MkdirAll((t / "file").string(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir " + (t / "file").string() + ": not a directory");
  // The walk stops at file, where mkdir reports EEXIST and stat shows no directory, so the message
  // names that element and not the whole path.
  err = MkdirAll((t / "file" / "sub" / "deeper").string(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir " + (t / "file").string() + ": not a directory");
  err = MkdirAll("", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir : no such file or directory");
}

TEST(MkdirAll, CreatesLongChains) {
  TempDir t;
  std::string p = t.str();
  for (int i = 0; i < 500; ++i) p += "/d";
  EXPECT_FALSE(MkdirAll(p, 0755));
  EXPECT_TRUE(fs::is_directory(p));
}

TEST(OpenRegular, OpensOnlyARegularFileReachedWithoutALink) {
  TempDir t;
  WriteFile(t / "plain", "content");
  fs::create_symlink(t / "plain", t / "link");
  fs::create_directory(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"plain", nullptr},
      {"link", "refusing to follow a symbolic link"},
      {"dir", "not a regular file"},
      {"fifo", "not a regular file"},  // and the open does not wait for a writer
      {"missing", "no such file or directory"},
  };
  for (const auto& [name, error] : cases) {
    const std::string path = (t / name).string();
    auto fd = OpenRegular(path);
    if (error == nullptr) {
      ASSERT_TRUE(fd) << fd.error().message();
      std::string out = "kept:";
      EXPECT_FALSE(AppendAll(fd->get(), path, out, 3));  // a size hint below the real size still reads all
      EXPECT_EQ(out, "kept:content");
    } else {
      ASSERT_FALSE(fd) << name;
      EXPECT_EQ(fd.error().message(), "open " + path + ": " + error);
    }
  }
}

TEST(ReplaceFile, NewFileGetsModeLessUmask) {
  TempDir t;
  // The umask clears bits from 0600: 022 touches none of them, while 0277 takes the owner's write
  // bit and leaves 0400. The data still arrives, since it goes through the descriptor opened at
  // creation.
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
  // Giving the file to another owner takes root, so without it the ownership checks are skipped.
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
  // The relative target counts from the link's directory, so the replacement depends on the link
  // being resolved first.
  fs::create_symlink("real/cfg", t / "link");
  ASSERT_FALSE(ReplaceFile((t / "link").string(), "new", 0600));
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_EQ(ReadFile(t / "real" / "cfg"), "new");
}

TEST(ReplaceFile, ReportsErrorsNamingThePath) {
  TempDir t;
  const std::string inMissingDir = (t / "nodir" / "f").string();
  // A missing target passes as a new file, so the failure comes from creating the temporary one,
  // yet the message names the requested path.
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
  // The size limit and the ignored signal stay in the child, whose result comes back through the
  // pipe.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the process before write could return EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 100 bytes, the first write stores 100 of the 100000 and the next, for the
    // remaining 99900, fails.
    rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto e = ReplaceFile(p.string(), std::string(100000, 'x'), 0600);
    const std::string msg = e ? e->message() : "no error";
    (void)!::write(pipeFds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char buf[512];
  // Waits for the child; one that ended without writing gives 0 here, since this process has
  // closed its own write end.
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
