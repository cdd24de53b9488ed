/*
 * Runs MkdirAll on real directories below a fresh TempDir and checks what it makes, what it leaves
 * alone and which path an error names.
 */
#include "platform/mkdir_all.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tolv::platform::file {
namespace {

using testing::ModeOf;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(MkdirAll, CreatesMissingParentsWithModeAndAcceptsExisting) {
  TempDir t;
  ::umask(022);
  const fs::path deep = t / "a" / "b" / "c";
  // A false result means no error. The trailing slash adds no element, as the walk ends once c is
  // made.
  EXPECT_FALSE(MkdirAll(deep.string() + "/", 0755));
  // Umask 022 clears no bit of 0755, so the modes come out exact.
  EXPECT_EQ(ModeOf(t / "a"), 0755U);
  EXPECT_EQ(ModeOf(deep), 0755U);
  fs::permissions(t / "a", fs::perms(0700));
  EXPECT_FALSE(MkdirAll(deep.string(), 0755));
  EXPECT_EQ(ModeOf(t / "a"), 0700U) << "an existing directory keeps its mode";
  // Each prefix up to "a/../a/." meets EEXIST and passes as a directory; d alone is made.
  EXPECT_FALSE(MkdirAll((t / "a" / ".." / "a" / "." / "d").string(), 0755));
  EXPECT_TRUE(fs::is_directory(t / "a" / "d"));
}

TEST(MkdirAll, NamesTheElementThatIsNotADirectory) {
  TempDir t;
  WriteFile(t / "file", "x");
  auto err = MkdirAll((t / "file").string(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir " + (t / "file").string() + ": not a directory");
  // The walk stops at file, so the error names that prefix and not the full path.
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

}  // namespace
}  // namespace tolv::platform::file
