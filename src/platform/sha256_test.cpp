/*
 * Hashes files with known digests and checks the error text for a file that isn't there.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

TEST(Sha256FileHex, MatchesKnownDigests) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::string digest;
  };
  // The empty content covers a file whose first read is already the end. A million bytes need at
  // least 16 reads of 64 KiB, the last one only partly filled, so stale bytes left in the buffer
  // would change the digest if they were counted.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than one read, so the chunks must be chained.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    testing::WriteFile(dir / "f", c.content);
    Result<std::string> got = Sha256FileHex((dir / "f").string());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.digest);
  }
}

TEST(Sha256FileHex, NamesAMissingFile) {
  Result<std::string> got = Sha256FileHex("/nonexistent/tolv-file");
  ASSERT_FALSE(got.has_value());
  // The text carries the failed step, the path and the reason, in that order.
  EXPECT_EQ(got.error().message(), "open /nonexistent/tolv-file: no such file or directory");
}

}  // namespace
}  // namespace tolv::platform
