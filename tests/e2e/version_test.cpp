#include <gtest/gtest.h>

#include "support/process.h"

namespace tolv::testing {
namespace {

TEST(VersionCommand, PrintsVersionAndArchitectureAndIgnoresExtraWords) {
  ProcessResult r = RunProcess({TOLV_RELEASE_BINARY, "version", "extra", "words"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tolv-connect Version: development\nArchitecture: linux/amd64\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tolv::testing
