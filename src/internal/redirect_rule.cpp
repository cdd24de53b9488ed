/*
 * Decides each redirect on its own from the addresses, status and method passed in, keeping no
 * state between calls: a refusal comes back as an error, anything else as the next request's
 * method and whether the key goes along.
 */
#include "internal/redirect_rule.h"

#include <string>

namespace tolv::internal {

namespace {

// The first host or one of its subdomains.
bool sameSite(const std::string& host, const std::string& first) {
  // The longer size keeps the index in range, and the dot marks a label boundary: for
  // eu.api.example.com against api.example.com, index 18 - 15 - 1 = 2 is the dot.
  return host == first ||
         (host.size() > first.size() && host.ends_with(first) && host[host.size() - first.size() - 1] == '.');
}

}  // namespace

platform::Result<platform::HttpFollow> FollowRedirect(const platform::HttpRedirect& r) {
  using platform::HttpMethod;
  if (r.current.scheme == "https" && r.next.scheme != "https") {
    return std::unexpected(
        platform::Error("refusing to follow a redirect from https to " + r.nextUrl + ": it would leave TLS"));
  }
  platform::HttpFollow follow;
  follow.method = r.status == 303 || r.method == HttpMethod::Get ? HttpMethod::Get : HttpMethod::Post;
  // Compared with the first host, not the current one, so a chain that comes back to it carries
  // the key again.
  follow.authorization = sameSite(r.next.host, r.first.host);
  return follow;
}

}  // namespace tolv::internal
