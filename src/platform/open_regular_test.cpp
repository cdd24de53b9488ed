/*
 * Runs OpenRegular on one entry of each kind in a temporary directory and checks either the bytes
 * read or the exact error text.
 */
#include "platform/open_regular.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace tolv::platform::file {
namespace {

using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(OpenRegular, OpensOnlyARegularFileReachedWithoutALink) {
  TempDir t;
  WriteFile(t / "plain", "content");
  // The target is a regular file, so the refusal can come from nothing but the link itself.
  fs::create_symlink(t / "plain", t / "link");
  fs::create_directory(t / "dir");
  // A read-only, non-blocking open of a FIFO succeeds at once; the fstat check after it is what
  // refuses it.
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
      char buf[16];
      // The buffer is larger than the 7 bytes written, so extra bytes would show in the count.
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 7);
      EXPECT_EQ(std::string(buf, 7), "content");
    } else {
      ASSERT_FALSE(fd) << name;
      EXPECT_EQ(fd.error().message(), "open " + path + ": " + error);
    }
  }
}

}  // namespace
}  // namespace tolv::platform::file
