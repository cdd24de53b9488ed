#pragma once

#include <cstdlib>
#include <string_view>

namespace tolv::testing {

// The size of a slow test's workload. Under emulation (scripts/test sets TOLV_TEST_SCALE=emulated for
// the suites of the arm64 and armhf builds, which run under qemu-user) everything is many times
// slower, so a slow test takes its smaller size there.
inline int TestSize(int normal, int emulated) {
  const char* scale = std::getenv("TOLV_TEST_SCALE");
  return scale != nullptr && std::string_view(scale) == "emulated" ? emulated : normal;
}

}  // namespace tolv::testing
