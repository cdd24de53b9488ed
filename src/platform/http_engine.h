#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/fd.h"

// An HTTP transfer engine: one thread, one libcurl multi handle, every request of the process on it.
// It queues requests per host, pools connections, follows redirects by its own rules and streams
// request bodies from open files. It knows nothing of what is sent or why; callers get the final
// answer (or the reason there is none) and decide themselves what it means.
namespace tolv::platform {

struct HttpEngineOptions {
  // At most this many requests run at once against one host (and port); further ones wait in the
  // engine, where waiting does not count against any time-out.
  int maxRequestsPerHost = 4;
  // Making the connection (TCP and TLS) may take this long.
  std::chrono::milliseconds connectTimeout{30000};
  // Once connected, a request ends when no byte has gone out or come in for this long. A slow link
  // that keeps moving is never cut.
  std::chrono::milliseconds stallTimeout{30000};
  // Requests of one exchange, the first one and the redirects followed after it.
  int maxRequests = 10;
  // Sent with every request; empty sends none.
  std::string userAgent;
  // Extra certificate authorities to trust (a PEM file); empty keeps the system's store only.
  std::string caFile;
};

// A request body: head bytes, then the first `fileSize` bytes of an open file, then tail bytes. The
// file is read in chunks while the request goes out, never whole. Its size is fixed when the body is
// made; a file that changes while it is being sent fails the request before its last byte goes out,
// so the receiver never gets a complete body that mixes two versions.
struct HttpBody {
  std::string head;
  file::Fd file;  // may be empty (no file part)
  std::uint64_t fileSize = 0;
  std::string tail;
  // The file's modification time when it was opened; sending stops when it no longer matches.
  struct timespec mtime {};

  std::uint64_t Size() const { return head.size() + fileSize + tail.size(); }
};

struct HttpRequest {
  std::string url;
  // "Name: value" lines sent with every request of the exchange.
  std::vector<std::string> headers;
  // "Authorization: ..." sent to the first request's host and to its subdomains only, whatever the
  // port or scheme.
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
  // there is none. The answer of any status is a success here; a redirect that is not followed is an
  // error. A cancelled ctx aborts the request at once (or before it starts) with "context canceled".
  void Send(HttpRequest request, std::shared_ptr<CancellationToken> ctx, Done done);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::platform
