#include "platform/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/http_proxy.h"
#include "platform/stall_watch.h"

namespace tolv::platform {

namespace {

using Clock = HttpEngine::Clock;

constexpr long kIdleConnectionSeconds = 90;
// The longest the engine sleeps in curl_multi_poll when nothing is due; any new work wakes it.
constexpr std::chrono::milliseconds kIdlePoll = std::chrono::minutes(1);
// How often running requests are checked for progress, at most.
constexpr std::chrono::milliseconds kProgressCheck = std::chrono::seconds(1);
// The most posted work the engine keeps room for between rounds.
constexpr std::size_t kKeptPosts = 256;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The way from other threads into the engine's curl_multi_poll. Token wake-ups may still hold it
// after the engine has gone, so it forgets the multi handle before that is cleaned up.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}

  void Wake() {
    std::lock_guard lock(mu_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  void NoteCancel() {
    cancelSeen_.store(true, std::memory_order_release);
    Wake();
  }
  bool TakeCancel() { return cancelSeen_.exchange(false, std::memory_order_acq_rel); }
  void Detach() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }

 private:
  std::mutex mu_;
  CURLM* multi_;
  std::atomic<bool> cancelSeen_{false};
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSuccess(long status) {
  return status >= 200 && status <= 299;
}

// One exchange: the first request and those after it. Everything libcurl reads from or writes into
// while it runs lives here.
struct Exchange {
  std::uint64_t id = 0;
  HttpRequest req;
  BodyReader body;
  std::shared_ptr<CancellationToken> ctx;
  std::uint64_t wakeupId = 0;
  HttpEngine::Done done;

  HttpAddress first;    // the address the caller gave
  HttpAddress current;  // the address of the request now running
  std::string url;
  HttpMethod method = HttpMethod::Post;
  bool authorization = true;  // the request's authorization goes with the next request
  int requests = 0;
  bool freshConnection = false;  // the next request opens a connection of its own
  bool resent = false;           // a request already went again after its connection died

  Easy easy;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::unique_ptr<char[]> errbuf;  // only while a request runs: a queue of thousands stays small
  long headStatus = 0;             // status of the last response head received whole; 0 while arriving
  HttpResponse response;
  StallWatch watch;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  x->watch.CountHead(line.size());
  if (line.starts_with("HTTP/")) {
    x->headStatus = 0;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) x->headStatus = code;  // 1xx heads are interim
  }
  return size * count;
}

// Only the start of an answer's body is kept, for the caller's error message; the rest is counted
// and dropped, so the connection stays usable and a large error page costs no memory.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x->response.bodySize += n;
  if (!isSuccess(x->headStatus) && x->response.bodyStart.size() < kHttpBodyKept) {
    const std::size_t take = std::min(n, kHttpBodyKept - x->response.bodyStart.size());
    x->response.bodyStart.append(data, take);
  }
  return n;
}

// libcurl asks for the body in its chunk size, so no single file read holds up the other transfers.
size_t onRead(char* buf, size_t size, size_t count, void* user) noexcept {
  const std::optional<std::size_t> n = static_cast<Exchange*>(user)->body.Read(buf, size * count);
  return n ? *n : CURL_READFUNC_ABORT;
}

// libcurl rewinds the body when it sends it again, for instance on a fresh connection after a
// pooled one turned out dead.
int onSeek(void* user, curl_off_t offset, int origin) noexcept {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<Exchange*>(user)->body.Seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                     : CURL_SEEKFUNC_CANTSEEK;
}

struct HostQueue {
  int inFlight = 0;
  std::deque<Exchange*> waiting;
};

}  // namespace

class HttpEngine::Impl {
 public:
  explicit Impl(HttpEngineOptions options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Run(std::function<void()> fn);
  void At(Clock::time_point when, std::function<void()> fn);
  void Send(HttpRequest request, std::shared_ptr<CancellationToken> ctx, Done done);

 private:
  void loop();
  bool runPosted();
  void runDueTimers();
  bool startQueued();
  std::optional<Error> startRequest(Exchange& x);
  void collectFinished();
  void finishRequest(Exchange& x, std::optional<CURLcode> result, std::optional<Error> reason = {});
  Result<HttpResponse> outcome(Exchange& x, std::optional<CURLcode> result, std::optional<Error> reason);
  bool follows(long status) const { return options_.redirectRule && isRedirect(status); }
  std::optional<Error> followRedirect(Exchange& x);
  bool diedOnAPooledConnection(const Exchange& x, std::optional<CURLcode> result) const;
  void complete(Exchange& x, Result<HttpResponse> r);
  void abortCancelled();
  void checkProgress(Clock::time_point now);
  int pollTimeoutMs() const;
  Easy takeEasy();
  void dropAll();

  const HttpEngineOptions options_;
  const std::string httpProxy_;
  CURLM* multi_;
  std::shared_ptr<Waker> waker_;

  std::mutex inboxMu_;
  std::vector<std::function<void()>> inbox_;
  bool stopping_ = false;

  // Engine thread only.
  std::vector<std::function<void()>> round_;  // the posted work being run
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> exchanges_;
  std::unordered_map<std::string, HostQueue> hosts_;
  HttpAddressCache addresses_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::vector<Easy> spare_;
  ConnectionSockets sockets_;
  int running_ = 0;
  Clock::time_point nextProgressCheck_{};
  bool postedByLoop_ = false;  // the loop put work in the inbox since it last took it

  std::thread thread_;
};

HttpEngine::Impl::Impl(HttpEngineOptions options)
    : options_(std::move(options)),
      httpProxy_(UpperCaseHttpProxy(std::getenv)),
      multi_((initCurlOnce(), curl_multi_init())),
      waker_(std::make_shared<Waker>(multi_)) {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(4 * options_.maxRequestsPerHost));
  thread_ = std::thread([this] { loop(); });
}

HttpEngine::Impl::~Impl() {
  {
    std::lock_guard lock(inboxMu_);
    stopping_ = true;
  }
  waker_->Wake();
  thread_.join();
  waker_->Detach();
  curl_multi_cleanup(multi_);
}

void HttpEngine::Impl::Run(std::function<void()> fn) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(inboxMu_);
    wasEmpty = inbox_.empty();
    inbox_.push_back(std::move(fn));
  }
  // Work the engine hands itself (a task ending makes room for the next) needs no wake-up: the loop
  // does not wait while such work is in the inbox.
  if (std::this_thread::get_id() == thread_.get_id()) {
    postedByLoop_ = true;
    return;
  }
  // The engine takes the whole inbox at once, so only the first item of a batch needs to wake it:
  // in a burst this saves a wake-up and an engine round per item.
  if (wasEmpty) waker_->Wake();
}

void HttpEngine::Impl::At(Clock::time_point when, std::function<void()> fn) {
  timers_.emplace(when, std::move(fn));
}

void HttpEngine::Impl::Send(HttpRequest request, std::shared_ptr<CancellationToken> ctx, Done done) {
  auto owned = std::make_unique<Exchange>();
  Exchange& x = *owned;
  x.id = nextId_++;
  x.req = std::move(request);
  x.ctx = std::move(ctx);
  x.done = std::move(done);
  x.url = std::move(x.req.url);
  exchanges_.emplace(x.id, std::move(owned));
  auto address = addresses_.Find(x.url);
  if (!address) {
    complete(x, std::unexpected(address.error()));
    return;
  }
  x.first = **address;
  x.current = **address;
  hosts_[x.first.hostPort].waiting.push_back(&x);
}

void HttpEngine::Impl::loop() {
  while (true) {
    try {
      curl_multi_perform(multi_, &running_);
      collectFinished();
      if (!runPosted()) break;
      if (waker_->TakeCancel()) abortCancelled();
      runDueTimers();
      checkProgress(Clock::now());
      // New requests are sent by the next curl_multi_perform at once; a poll first would only find
      // nothing to wait for.
      if (startQueued() || postedByLoop_) continue;
      curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
    } catch (...) {
      // Only an allocation can fail here; the round is tried again rather than losing every
      // transfer with the process.
    }
  }
  dropAll();
}

// Runs the work that other threads handed over; false once the engine is asked to stop.
bool HttpEngine::Impl::runPosted() {
  postedByLoop_ = false;
  {
    // The emptied list of the last round goes back in its place, so posting seldom allocates.
    std::lock_guard lock(inboxMu_);
    if (stopping_) return false;
    round_.swap(inbox_);
  }
  for (auto& fn : round_) {
    try {
      fn();
    } catch (...) {
      // The caller's work owns its failures; an exception here must not end the engine.
    }
  }
  round_.clear();
  // A list grown by a burst is not kept for good.
  if (round_.capacity() > kKeptPosts) round_ = {};
  return true;
}

void HttpEngine::Impl::runDueTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    std::function<void()> fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    try {
      fn();
    } catch (...) {
    }
  }
}

// True when a request was started.
bool HttpEngine::Impl::startQueued() {
  bool started = false;
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    HostQueue& q = it->second;
    while (q.inFlight < options_.maxRequestsPerHost && !q.waiting.empty()) {
      Exchange& x = *q.waiting.front();
      q.waiting.pop_front();
      // Only a running request registers a wake-up with its token; one whose token was cancelled
      // while it waited ends here (a waiting one is only ever behind running ones, which notice).
      if (x.ctx && x.ctx->IsCancelled()) {
        complete(x, std::unexpected(Error(std::string(CancellationToken::kReason))));
        continue;
      }
      if (x.ctx && x.wakeupId == 0) x.wakeupId = x.ctx->AddWakeup([w = waker_] { w->NoteCancel(); });
      ++q.inFlight;
      if (auto err = startRequest(x)) {
        --q.inFlight;
        complete(x, std::unexpected(*err));
      } else {
        started = true;
      }
    }
    it = (q.inFlight == 0 && q.waiting.empty()) ? hosts_.erase(it) : std::next(it);
  }
  return started;
}

Easy HttpEngine::Impl::takeEasy() {
  if (spare_.empty()) return Easy(curl_easy_init());
  Easy e = std::move(spare_.back());
  spare_.pop_back();
  // Nothing of an earlier request carries over, its count of silent retries on dead pooled
  // connections included; the connection, DNS and TLS caches are the multi handle's and stay.
  curl_easy_reset(e.get());
  return e;
}

// Sets up and starts the exchange's next request on a handle of its own. An error means that
// nothing was sent.
std::optional<Error> HttpEngine::Impl::startRequest(Exchange& x) {
  if (x.requests == 0 && x.req.body) {
    auto body = x.req.body();
    if (!body) return body.error();
    x.body.Set(std::move(*body));
  }
  if (!x.easy) x.easy = takeEasy();
  if (!x.easy) return Error("create request: out of memory");
  ++x.requests;
  x.headStatus = 0;
  if (!x.errbuf) x.errbuf = std::make_unique<char[]>(CURL_ERROR_SIZE);
  x.errbuf[0] = '\0';
  x.body.Rewind();
  x.response = {};

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  bool ok = true;
  const bool get = x.method == HttpMethod::Get;
  for (const std::string& h : x.req.headers) {
    // A GET has no body, so no header that describes one.
    if (get && lower(h.substr(0, h.find(':'))) == "content-type") continue;
    ok = ok && add(h);
  }
  if (!x.req.authorization.empty() && x.authorization) ok = ok && add(x.req.authorization);
  // Large bodies would otherwise wait up to a second for a "100 Continue" before they go out.
  ok = ok && add("Expect:");
  x.headers.reset(list);
  if (!ok) return Error("create request: out of memory");

  CURL* e = x.easy.get();
  x.watch.Begin(e, sockets_, Clock::now());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
  curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  if (x.freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  x.freshConnection = false;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers.get());
  if (!options_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());
  if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
  if (x.current.scheme == "http" && !httpProxy_.empty())
    curl_easy_setopt(e, CURLOPT_PROXY, httpProxy_.c_str());
  if (get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (x.body.Size() <= kWholeBodyBytes) {
    auto whole = x.body.ReadWhole();
    if (!whole) return whole.error();
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>((*whole)->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, (*whole)->data());
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.Size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
  }
  if (const CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
    return Error("start request: " + std::string(curl_multi_strerror(rc)));
  }
  return std::nullopt;
}

void HttpEngine::Impl::collectFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode result = msg->data.result;
    Exchange* x = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &x);
    finishRequest(*x, result);
  }
}

// result is empty for a request that the engine ended itself, for the reason given.
void HttpEngine::Impl::finishRequest(Exchange& x, std::optional<CURLcode> result,
                                     std::optional<Error> reason) {
  curl_multi_remove_handle(multi_, x.easy.get());
  const bool sendAgain = !reason && diedOnAPooledConnection(x, result);
  Result<HttpResponse> r = outcome(x, result, std::move(reason));
  if (sendAgain) {
    x.resent = true;
    x.freshConnection = true;
    curl_easy_reset(x.easy.get());
  }
  if (sendAgain || (r && follows(r->status))) {
    if (auto err = sendAgain ? startRequest(x) : followRedirect(x))
      r = std::unexpected(*err);
    else
      return;  // the exchange goes on with its next request, in the same place in its queue
  }
  if (auto it = hosts_.find(x.first.hostPort); it != hosts_.end()) --it->second.inFlight;
  complete(x, std::move(r));
}

// The status of the answer decides once its head has arrived whole: a failure while its body was
// still coming in (no progress, cancellation) only cuts the body short.
Result<HttpResponse> HttpEngine::Impl::outcome(Exchange& x, std::optional<CURLcode> result,
                                               std::optional<Error> reason) {
  long status = 0;
  if (result == CURLE_OK) {
    curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  } else if (x.headStatus != 0 && !follows(x.headStatus)) {
    status = x.headStatus;
  }
  if (status != 0) {
    x.response.status = status;
    return std::move(x.response);
  }
  if (reason) return std::unexpected(*reason);
  if (!x.body.Failure().empty()) return std::unexpected(Error(x.body.Failure()));
  return std::unexpected(
      Error(x.errbuf && x.errbuf[0] != '\0' ? x.errbuf.get() : curl_easy_strerror(*result)));
}

// A server may close an idle connection just as a request goes out on it. libcurl sends the request
// again by itself when that shows while it waits for the answer, but not when it shows while the
// body is still going out. Such a request, on a connection from the pool and without any answer,
// goes once more on a new connection; a request that had a connection of its own failed for real.
bool HttpEngine::Impl::diedOnAPooledConnection(const Exchange& x, std::optional<CURLcode> result) const {
  if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR) return false;
  if (x.resent || !x.body.Failure().empty() || x.requests >= options_.maxRequests) return false;
  long connects = 0;
  long answered = 0;  // bytes of response heads this request received
  curl_easy_getinfo(x.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(x.easy.get(), CURLINFO_HEADER_SIZE, &answered);
  return connects == 0 && answered == 0;
}

// The caller's rule decides where a redirect may go and how; the engine only refuses one it cannot
// follow at all.
std::optional<Error> HttpEngine::Impl::followRedirect(Exchange& x) {
  char* location = nullptr;
  curl_easy_getinfo(x.easy.get(), CURLINFO_REDIRECT_URL, &location);
  long status = 0;
  curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (location == nullptr || *location == '\0') {
    return Error("redirect (status " + std::to_string(status) + ") without a location");
  }
  std::string next = location;
  if (x.requests >= options_.maxRequests) {
    return Error("too many redirects: stopped after " + std::to_string(x.requests) + " requests");
  }
  auto address = ParseHttpAddress(next);
  if (!address) return address.error();
  auto follow = options_.redirectRule(HttpRedirect{x.first, x.current, *address, next, status, x.method});
  if (!follow) return follow.error();
  x.url = std::move(next);
  x.current = std::move(*address);
  x.method = follow->method;
  x.authorization = follow->authorization;
  curl_easy_reset(x.easy.get());
  return startRequest(x);
}

void HttpEngine::Impl::complete(Exchange& x, Result<HttpResponse> r) {
  if (x.ctx && x.wakeupId != 0) x.ctx->RemoveWakeup(x.wakeupId);
  if (x.easy && spare_.size() < static_cast<std::size_t>(options_.maxRequestsPerHost)) {
    spare_.push_back(std::move(x.easy));
  }
  Done done = std::move(x.done);
  exchanges_.erase(x.id);
  try {
    if (done) done(std::move(r));
  } catch (...) {
  }
}

// A request in flight is aborted at once; one still waiting for its turn ends the same way.
void HttpEngine::Impl::abortCancelled() {
  auto cancelled = [](const Exchange* x) { return x->ctx && x->ctx->IsCancelled(); };
  std::vector<Exchange*> waiting;
  for (auto& [key, q] : hosts_) {
    std::deque<Exchange*> keep;
    for (Exchange* x : q.waiting) {
      if (cancelled(x)) {
        waiting.push_back(x);
      } else {
        keep.push_back(x);
      }
    }
    q.waiting.swap(keep);
  }
  for (Exchange* x : waiting) complete(*x, std::unexpected(Error(std::string(CancellationToken::kReason))));
  std::vector<Exchange*> running;
  for (auto& [id, x] : exchanges_) {
    if (x->easy && cancelled(x.get())) running.push_back(x.get());
  }
  for (Exchange* x : running) finishRequest(*x, std::nullopt, Error(std::string(CancellationToken::kReason)));
}

void HttpEngine::Impl::checkProgress(Clock::time_point now) {
  if (now < nextProgressCheck_) return;
  nextProgressCheck_ = now + std::min(kProgressCheck, options_.stallTimeout / 4);
  std::vector<Exchange*> stalled;
  for (auto& [id, x] : exchanges_) {
    if (x->easy && x->watch.Stalled(x->easy.get(), now, options_.stallTimeout)) stalled.push_back(x.get());
  }
  for (Exchange* x : stalled) {
    const bool get = x->method == HttpMethod::Get;
    finishRequest(*x, std::nullopt, Error(x->watch.Describe(options_.stallTimeout, get, x->body.Size())));
  }
}

int HttpEngine::Impl::pollTimeoutMs() const {
  auto wait = kIdlePoll;
  const auto now = Clock::now();
  if (!timers_.empty()) {
    const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now);
    wait = std::clamp(untilDue, std::chrono::milliseconds(0), wait);
  }
  if (running_ > 0) {
    const auto untilCheck = std::chrono::ceil<std::chrono::milliseconds>(nextProgressCheck_ - now);
    wait = std::clamp(untilCheck, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

// On the way out every request, timer and posted item is dropped without its callback.
void HttpEngine::Impl::dropAll() {
  for (auto& [id, x] : exchanges_) {
    if (x->easy) curl_multi_remove_handle(multi_, x->easy.get());
    if (x->ctx && x->wakeupId != 0) x->ctx->RemoveWakeup(x->wakeupId);
  }
  hosts_.clear();
  exchanges_.clear();
  timers_.clear();
  spare_.clear();
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(inboxMu_);
    posted.swap(inbox_);
  }
}

HttpEngine::HttpEngine(HttpEngineOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpEngine::~HttpEngine() = default;
void HttpEngine::Run(std::function<void()> fn) {
  impl_->Run(std::move(fn));
}
void HttpEngine::At(Clock::time_point when, std::function<void()> fn) {
  impl_->At(when, std::move(fn));
}
void HttpEngine::Send(HttpRequest request, std::shared_ptr<CancellationToken> ctx, Done done) {
  impl_->Send(std::move(request), std::move(ctx), std::move(done));
}

}  // namespace tolv::platform
