#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tolv::platform {

std::uint32_t RandomU32() {
  std::uint32_t v = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno != EINTR) break;
  }
  // Without getrandom (very old kernels) the names still only need to differ between processes.
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(t) ^ (static_cast<std::uint32_t>(::getpid()) << 16);
}

}  // namespace tolv::platform
