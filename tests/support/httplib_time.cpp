// Debian builds libcpp-httplib with the target's default time_t, 32 bits on armhf, and the rest of
// this program uses a 64-bit one (_TIME_BITS in CMakeLists.txt). A time_t argument would be passed in
// the wrong registers, so this file alone is compiled without _TIME_BITS, like the library. The
// server classes hold their time-outs as time_t too, so the other tests see them larger than the
// library does; that is harmless as long as only the library's own code touches those members, which
// holds while the tests call nothing but its out-of-line functions and the time_t ones from here.
#include "support/httplib_time.h"

#include <ctime>

namespace tolv::testing {

void SetKeepAliveTimeout(httplib::Server& server, long seconds) {
  server.set_keep_alive_timeout(static_cast<std::time_t>(seconds));
}

}  // namespace tolv::testing
