#pragma once

// The proxy variable that libcurl leaves to the program that uses it. The HTTP engine reads it once,
// when it starts, and sends plain-http requests through it.

#include <functional>
#include <string>

namespace tolv::platform {

// Reads an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The upper-case HTTP_PROXY, or empty when it does not apply. libcurl reads every other proxy
// variable itself (and NO_PROXY for this one too), but not this one, on purpose: a CGI program gets
// it from the request's "Proxy:" header. This daemon is no CGI program and honours it as other HTTP
// clients do, unless it does run under CGI or the lower-case form (which libcurl reads) is set.
std::string UpperCaseHttpProxy(const EnvLookup& getenv);

}  // namespace tolv::platform
