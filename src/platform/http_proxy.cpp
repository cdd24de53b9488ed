/*
 * Returns HTTP_PROXY only while http_proxy is unset or empty and REQUEST_METHOD is unset; a null
 * becomes empty.
 */
#include "platform/http_proxy.h"

namespace tolv::platform {

std::string UpperCaseHttpProxy(const EnvLookup& getenv) {
  const char* lower = getenv("http_proxy");
  if ((lower != nullptr && *lower != '\0') || getenv("REQUEST_METHOD") != nullptr) return {};
  const char* upper = getenv("HTTP_PROXY");
  return upper != nullptr ? upper : "";
}

}  // namespace tolv::platform
