/*
 * Runs the lookup over small tables that stand in for the process environment, so each case states
 * the full set of variables and the result it must give.
 */
#include "platform/http_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace tolv::platform {
namespace {

TEST(UpperCaseHttpProxyTest, AppliesOnlyWhereLibcurlWouldNotReadAProxyItself) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"nothing set", {}, ""},
      {"upper case only", {{"HTTP_PROXY", "http://proxy:3128"}}, "http://proxy:3128"},
      {"lower case wins", {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}}, ""},
      {"an empty lower case is no proxy",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", ""}},
       "http://upper:1"},
      {"under CGI it is a request header", {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", ""}}, ""},
      {"other variables are libcurl's", {{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing name must give nullptr, not an empty string: an empty REQUEST_METHOD still counts
    // as CGI, while an empty http_proxy counts as unset.
    const EnvLookup lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(UpperCaseHttpProxy(lookup), c.want);
  }
}

}  // namespace
}  // namespace tolv::platform
