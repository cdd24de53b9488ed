/*
 * Runs MkdirAll, OpenRegularFile and ReadAll on real files, in a temporary directory for each
 * test. Several checks compare whole error messages, so rewording one in the code under test
 * breaks them.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;
using tolv::testing::TempDir;
using tolv::testing::WriteFile;

// Keeps the file type bits beside the permissions, so one comparison checks both; 0 means that
// lstat failed.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(MkdirAll, CreatesTheMissingChainWithTheMode) {
  TempDir dir;
  ::umask(022);
  ASSERT_TRUE(MkdirAll((dir / "a/b//c/").string(), 0755));
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / level), S_IFDIR | 0755) << level;
  EXPECT_TRUE(MkdirAll((dir / "a/b").string(), 0755)) << "an existing directory is no failure";
}

TEST(MkdirAll, ReportsAFileInTheWay) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  // MkdirAll calls itself for the parent f first, so the error names f and not the path asked for.
  const auto r = MkdirAll((dir / "f/sub").string(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (dir / "f").string() + ": not a directory");
  EXPECT_FALSE(MkdirAll((dir / "f").string(), 0755));
}

TEST(OpenRegularFile, OpensOnlyARegularFileReachedWithoutALink) {
  TempDir dir;
  WriteFile(dir / "plain", "content");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Pairs each name with the end of its expected error, or nullptr for success. The link fails in
  // open itself, while the directory opens read-only and is refused by the file type check.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", nullptr},
      {"link", "refusing to follow a symbolic link"},
      {"dir", "not a regular file"},
      {"fifo", "not a regular file"},  // and does not wait for a writer
      {"missing", "no such file or directory"},
  };
  for (const auto& [name, error] : cases) {
    const std::string path = (dir / name).string();
    auto fd = OpenRegularFile(path);
    if (error == nullptr) {
      ASSERT_TRUE(fd) << fd.error().message();
      std::string out;
      ASSERT_TRUE(ReadAll(fd->get(), path, out));
      EXPECT_EQ(out, "content");
    } else {
      ASSERT_FALSE(fd) << name;
      EXPECT_EQ(fd.error().message(), "open " + path + ": " + error);
    }
  }
}

}  // namespace
}  // namespace tolv::platform
