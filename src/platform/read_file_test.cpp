/*
 * Checks ReadAll's content and exact error texts on a file, a directory and a FIFO.
 */
#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tolv::platform::file {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(ReadAll, ReturnsContentOrTheOpenError) {
  TempDir t;
  // The explicit length keeps the zero byte and the b after it, which a reader relying on
  // termination would lose.
  WriteFile(t / "f", std::string("a\0b", 3));
  EXPECT_EQ(ReadAll((t / "f").string()).value(), std::string("a\0b", 3));
  auto missing = ReadAll((t / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (t / "nope").string() + ": no such file or directory");
  // A directory can be opened read-only, so the failure comes from read and the message names that
  // step.
  auto dir = ReadAll(t.str());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.str() + ": is a directory");
}

TEST(ReadAll, FifoWithoutWriterDoesNotBlock) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadAll((t / "fifo").string()).value(), "");
}

}  // namespace
}  // namespace tolv::platform::file
