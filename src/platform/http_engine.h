#pragma once

// The HTTP transfer engine: one thread and one libcurl multi handle for every request of the process.
// Used by the uploader, which also gives it the rule by which it follows redirects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/http_address.h"
#include "platform/request_body.h"

// The engine queues requests per host, pools connections, follows redirects as its caller's rule
// says and streams request bodies from open files. It knows nothing of what is sent or why; callers
// get the final answer (or the reason there is none) and decide themselves what it means.
namespace tolv::platform {

enum class HttpMethod { Post, Get };

// What the engine asks about an answer that redirects (301, 302, 303, 307 or 308 with a location).
struct HttpRedirect {
  const HttpAddress& first;    // where the exchange began
  const HttpAddress& current;  // the request that was answered
  const HttpAddress& next;     // the location, resolved against the current address
  const std::string& nextUrl;
  long status = 0;
  HttpMethod method = HttpMethod::Post;  // of the request that was answered
};

// How the request to the new address goes. A GET carries no body and no header that describes one.
struct HttpFollow {
  HttpMethod method = HttpMethod::Post;
  bool authorization = false;  // the request's authorization goes along
};

// An error refuses to follow: the exchange ends with it, and nothing goes to the new address.
using HttpRedirectRule = std::function<Result<HttpFollow>(const HttpRedirect&)>;

struct HttpEngineOptions {
  // At most this many requests run at once against one host (and port); further ones wait in the
  // engine, where waiting does not count against any time-out.
  int maxRequestsPerHost = 4;
  // Making the connection (TCP and TLS) may take this long.
  std::chrono::milliseconds connectTimeout{30000};
  // Once connected, a request ends when no byte has gone out or come in for this long. A slow link
  // that keeps moving is never cut.
  std::chrono::milliseconds stallTimeout{30000};
  // Requests of one exchange: the first one, the redirects followed after it and a request sent
  // again after its pooled connection died.
  int maxRequests = 10;
  // Decides about every redirect. Without one no redirect is followed: its answer is the final one.
  HttpRedirectRule redirectRule;
  // Sent with every request; empty sends none.
  std::string userAgent;
  // Extra certificate authorities to trust (a PEM file); empty keeps the system's store only.
  std::string caFile;
};

struct HttpRequest {
  std::string url;
  // "Name: value" lines sent with every request of the exchange.
  std::vector<std::string> headers;
  // "Authorization: ..." sent with the first request, and with a redirect's only where the rule
  // lets it go along.
  std::string authorization;
  // Makes the body when the request is about to start, not while it waits for its turn, so a long
  // queue holds no open files. An error ends the exchange with that error; nothing is sent.
  std::function<Result<HttpBody>()> body;
};

struct HttpResponse {
  long status = 0;
  // The first bytes of the answer's body (at most kHttpBodyKept), and how many bytes it had in all
  // (as far as it was received).
  std::string bodyStart;
  std::uint64_t bodySize = 0;
};

inline constexpr std::size_t kHttpBodyKept = 1024;

class HttpEngine {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(Result<HttpResponse>)>;

  explicit HttpEngine(HttpEngineOptions options = {});
  // Stops and joins the engine thread. Requests, timers and posted work still pending are dropped
  // without running their callbacks (their captured state is destroyed).
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Runs fn on the engine thread soon. Any thread may call it.
  void Run(std::function<void()> fn);

  // The rest only on the engine thread (from posted work, timers or callbacks).

  // Runs fn at `when` (not before).
  void At(Clock::time_point when, std::function<void()> fn);

  // POSTs the request (redirects followed) and calls done once with the final answer or the reason
  // there is none. The answer of any status is a success here; a redirect the rule refuses is an
  // error. A cancelled ctx aborts the request at once (or before it starts) with "context canceled".
  void Send(HttpRequest request, std::shared_ptr<CancellationToken> ctx, Done done);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::platform
