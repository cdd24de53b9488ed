#include <gtest/gtest.h>

#include "support/process.h"

namespace tolv::testing {
namespace {

// The architecture the compiler targets, named as the registry names program files.
#if defined(__x86_64__)
constexpr char kExpectedArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kExpectedArch[] = "arm64";
#elif defined(__arm__)
constexpr char kExpectedArch[] = "arm";
#else
#error "add the name of this architecture"
#endif

TEST(VersionCommand, PrintsVersionAndArchitectureAndIgnoresExtraWords) {
  ProcessResult r = RunProcess({TOLV_RELEASE_BINARY, "version", "extra", "words"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            std::string("tolv-connect Version: development\nArchitecture: linux/") + kExpectedArch + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tolv::testing
