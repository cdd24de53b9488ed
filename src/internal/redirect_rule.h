#pragma once

// Whether an upload follows a redirect, and how: the rule the uploader gives the HTTP engine.

#include "platform/error.h"
#include "platform/http_engine.h"

namespace tolv::internal {

// One attempt makes at most this many requests in a row; a redirect answer to the last one fails it.
inline constexpr int kMaxRequestsPerAttempt = 10;

// After 301, 302, 307 and 308 the same POST goes to the new address; after 303 a GET does, and so
// does every request after it. The API key goes along only to the first request's host and its
// subdomains, whatever the port or scheme. A redirect from https to anything else is refused, so
// neither the key nor the file travels in clear text.
platform::Result<platform::HttpFollow> FollowRedirect(const platform::HttpRedirect& r);

}  // namespace tolv::internal
