/*
 * Runs FollowRedirect over a table of redirects and compares each answer with the row's expected
 * one. The rows fall into three groups: the method of the next request, whether the key goes
 * along, and the refusal to leave TLS. One loop serves them all: a row with a refusal text must
 * fail with exactly that message, and any other must succeed with the given method and key
 * decision.
 */
#include "internal/redirect_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace tolv::internal {
namespace {

using platform::HttpAddress;
using platform::HttpMethod;

HttpAddress At(const std::string& scheme, const std::string& host, int port) {
  // The last member joins host and port, as in api.example.com:80; the rule under test reads only
  // scheme and host.
  return {scheme, host, port, host + ":" + std::to_string(port)};
}

TEST(FollowRedirectTest, DecidesMethodKeyAndTlsForEveryRedirect) {
  const HttpAddress api = At("http", "api.example.com", 80);
  const HttpAddress apiTls = At("https", "api.example.com", 443);
  // Rows are filled by position, so a field added or moved here shifts the values of every row
  // below.
  const struct {
    const char* name;
    // The key is judged against first and the TLS rule against current, so some rows set the two
    // apart to show which one counts.
    HttpAddress first;
    HttpAddress current;
    HttpAddress next;
    long status;
    HttpMethod method;  // of the request that was answered
    // The decision; refusal non-empty when the redirect is not followed.
    HttpMethod wantMethod;
    // Not compared in a refused row, nor is wantMethod; the values there only fill the position.
    bool wantKey;
    std::string refusal;
  } cases[] = {
      // The method: the POST goes again with its body, except after 303; once a GET, always a GET.
      {"301 repeats the POST", api, api, api, 301, HttpMethod::Post, HttpMethod::Post, true, ""},
      {"302 repeats the POST", api, api, api, 302, HttpMethod::Post, HttpMethod::Post, true, ""},
      {"303 turns it into a GET", api, api, api, 303, HttpMethod::Post, HttpMethod::Get, true, ""},
      {"307 repeats the POST", api, api, api, 307, HttpMethod::Post, HttpMethod::Post, true, ""},
      {"308 repeats the POST", api, api, api, 308, HttpMethod::Post, HttpMethod::Post, true, ""},
      {"a GET stays a GET after 307", api, api, api, 307, HttpMethod::Get, HttpMethod::Get, true, ""},
      {"a GET stays a GET after 301", api, api, api, 301, HttpMethod::Get, HttpMethod::Get, true, ""},
      // The key: the first host and its subdomains, whatever the port or scheme.
      {"another port of the first host", api, api, At("http", "api.example.com", 8080), 307, HttpMethod::Post,
       HttpMethod::Post, true, ""},
      {"up to https on the first host", api, api, apiTls, 308, HttpMethod::Post, HttpMethod::Post, true, ""},
      {"a subdomain of the first host", api, api, At("http", "eu.api.example.com", 80), 307, HttpMethod::Post,
       HttpMethod::Post, true, ""},
      {"localhost to its subdomain", At("http", "localhost", 1), At("http", "localhost", 1),
       At("http", "api.localhost", 2), 307, HttpMethod::Post, HttpMethod::Post, true, ""},
      {"the parent of the first host", api, api, At("http", "example.com", 80), 307, HttpMethod::Post,
       HttpMethod::Post, false, ""},
      {"a subdomain to its parent", At("http", "api.localhost", 1), At("http", "api.localhost", 1),
       At("http", "localhost", 2), 307, HttpMethod::Post, HttpMethod::Post, false, ""},
      {"another host", api, api, At("http", "other.org", 80), 307, HttpMethod::Post, HttpMethod::Post, false,
       ""},
      {"another address", At("http", "127.0.0.1", 1), At("http", "127.0.0.1", 1), At("http", "127.0.0.2", 1),
       307, HttpMethod::Post, HttpMethod::Post, false, ""},
      {"a name that only ends like the first host", api, api, At("http", "evilapi.example.com", 80), 307,
       HttpMethod::Post, HttpMethod::Post, false, ""},
      {"back to the first host from elsewhere", api, At("http", "other.org", 80), api, 307, HttpMethod::Post,
       HttpMethod::Post, true, ""},
      // TLS: a redirect that would leave it is refused, whatever the method or host.
      {"https to http on the same host", apiTls, apiTls, api, 308, HttpMethod::Post, HttpMethod::Post, false,
       "refusing to follow a redirect from https to http://api.example.com/: it would leave TLS"},
      {"https to http after a GET", apiTls, apiTls, api, 303, HttpMethod::Get, HttpMethod::Post, false,
       "refusing to follow a redirect from https to http://api.example.com/: it would leave TLS"},
      {"https to http when the first request was plain", api, apiTls, api, 307, HttpMethod::Post,
       HttpMethod::Post, false,
       "refusing to follow a redirect from https to http://api.example.com/: it would leave TLS"},
      {"https to https", apiTls, apiTls, At("https", "other.org", 443), 307, HttpMethod::Post,
       HttpMethod::Post, false, ""},
      {"http to http", api, api, At("http", "other.org", 80), 303, HttpMethod::Post, HttpMethod::Get, false,
       ""},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the row's name in the failure output is what tells
    // them apart.
    SCOPED_TRACE(c.name);
    const std::string nextUrl = c.next.scheme + "://" + c.next.host + "/";
    const auto got = FollowRedirect({c.first, c.current, c.next, nextUrl, c.status, c.method});
    if (!c.refusal.empty()) {
      // A fatal check, because error() may only be called on a result that holds no value; a
      // failure here also ends the test, leaving later rows unrun.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.refusal);
      continue;
    }
    // The streamed message is evaluated only when the check fails, which is just when there is an
    // error to read.
    ASSERT_TRUE(got) << got.error().message();
    // Both checks are non-fatal, so a wrong method does not hide a wrong key decision in the same
    // row.
    EXPECT_EQ(got->method, c.wantMethod);
    EXPECT_EQ(got->authorization, c.wantKey);
  }
}

}  // namespace
}  // namespace tolv::internal
