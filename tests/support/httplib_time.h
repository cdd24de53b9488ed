// The calls into cpp-httplib that pass a time_t, for tests that set a test server's time-outs; they
// are compiled with the library's own time_t (see httplib_time.cpp).
#pragma once

#include <httplib.h>

namespace tolv::testing {

void SetKeepAliveTimeout(httplib::Server& server, long seconds);

}  // namespace tolv::testing
