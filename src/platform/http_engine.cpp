#include "platform/http_engine.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tolv::platform {

namespace {

using Clock = HttpEngine::Clock;

constexpr long kIdleConnectionSeconds = 90;
// The longest the engine sleeps in curl_multi_poll when nothing is due; any new work wakes it.
constexpr std::chrono::milliseconds kIdlePoll = std::chrono::minutes(1);
// How often running requests are checked for progress, at most.
constexpr std::chrono::milliseconds kProgressCheck = std::chrono::seconds(1);
constexpr std::string_view kFileChanged = "file changed while it was being sent";
// A body up to this size is read whole when its request starts and goes out with the request head
// in one write (libcurl sends a body it is given in memory along with the head below 64 KiB); a
// larger one is streamed from its file.
constexpr std::uint64_t kWholeBodyBytes = 60 * 1024;
// How many addresses the engine keeps taken apart before it starts afresh.
constexpr std::size_t kTargetsKept = 64;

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
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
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

// What the engine needs of an address: the scheme (for the proxy and the downgrade rule), the host
// (for the Authorization rule) and host plus port (for the per-host limit).
struct Target {
  std::string scheme;
  std::string host;
  std::string hostKey;
};

Result<Target> parseTarget(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> h(curl_url());
  if (!h) return std::unexpected(Error("parse url: out of memory"));
  if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(Error("parse \"" + url + "\": " + curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(h.get(), which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  Target t{lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)), {}};
  t.hostKey = t.host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return t;
}

// The first host or one of its subdomains.
bool sameSite(const std::string& host, const std::string& first) {
  return host == first ||
         (host.size() > first.size() && host.ends_with(first) && host[host.size() - first.size() - 1] == '.');
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl ignores the upper-case HTTP_PROXY on purpose: a CGI program gets it from the request's
// "Proxy:" header. This daemon is no CGI program and honours it as other HTTP clients do, unless
// it does run under CGI or the lower-case form (which libcurl reads itself) is set.
std::string upperCaseHttpProxy() {
  const char* lower = std::getenv("http_proxy");
  if ((lower != nullptr && *lower != '\0') || std::getenv("REQUEST_METHOD") != nullptr) return {};
  const char* upper = std::getenv("HTTP_PROXY");
  return upper != nullptr ? upper : "";
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// One exchange: the first request and the redirects followed after it. Everything libcurl reads
// from or writes into while it runs lives here.
struct Exchange {
  std::uint64_t id = 0;
  HttpRequest req;
  HttpBody body;
  std::shared_ptr<CancellationToken> ctx;
  std::uint64_t wakeupId = 0;
  HttpEngine::Done done;

  Target first;    // the address the caller gave
  Target current;  // the address of the request now running
  std::string url;
  bool get = false;  // after a 303 the follow-up is a GET
  int requests = 0;
  bool freshConnection = false;  // the next request opens a connection of its own
  bool resent = false;           // a request already went again after its connection died

  Easy easy;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::unique_ptr<char[]> errbuf;  // only while a request runs: a queue of thousands stays small
  std::uint64_t bodyPos = 0;       // next byte of the body to hand to libcurl
  std::string wholeBody;           // a small body, read whole for the running request
  std::string bodyError;           // why the body could not be sent, if that ended the request
  long headStatus = 0;             // status of the last response head received whole; 0 while arriving
  HttpResponse response;

  // Progress: the last counts seen and when they last moved.
  curl_off_t lastUp = -1;
  curl_off_t lastDown = -1;
  int lastUnacked = -1;  // bytes in the socket's send queue that the peer has not taken yet
  int sock = -1;         // the connection's socket, once it is known
  std::unordered_map<int, int>* sockets = nullptr;  // every socket the engine has open
  std::uint64_t headerBytes = 0;
  std::uint64_t lastHeaderBytes = 0;
  Clock::time_point lastProgress{};
};

bool isSuccess(long status) {
  return status >= 200 && status <= 299;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  x->headerBytes += line.size();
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

// Whether the open file still is what it was when the body was made: same size, same modification
// time, and still linked (a file replaced by a rename is no longer the one the caller meant).
bool fileUnchanged(const HttpBody& b) {
  struct stat st {};
  if (::fstat(b.file.get(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) == b.fileSize && st.st_mtim.tv_sec == b.mtime.tv_sec &&
         st.st_mtim.tv_nsec == b.mtime.tv_nsec && st.st_nlink > 0;
}

// Hands libcurl the next piece of the body: head, file (read in libcurl's chunk size, so no single
// read holds up the other transfers), tail. The file is checked after every piece read from it, so
// a change is seen before the body's last byte goes out and the receiver never gets a complete body.
size_t onRead(char* buf, size_t size, size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  HttpBody& b = x->body;
  const std::size_t room = size * count;
  std::size_t out = 0;
  while (out < room) {
    const std::uint64_t pos = x->bodyPos;
    if (pos < b.head.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room - out, b.head.size() - pos));
      std::memcpy(buf + out, b.head.data() + pos, n);
      out += n;
      x->bodyPos += n;
      continue;
    }
    const std::uint64_t filePos = pos - b.head.size();
    if (filePos < b.fileSize) {
      // Never more than room, so it fits a size_t even where that is 32 bits wide.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room - out, b.fileSize - filePos));
      const ssize_t n = ::pread(b.file.get(), buf + out, want, static_cast<off_t>(filePos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        x->bodyError = "read file: " + ErrnoText(errno);
        return CURL_READFUNC_ABORT;
      }
      if (n == 0 || !fileUnchanged(b)) {
        x->bodyError = kFileChanged;
        return CURL_READFUNC_ABORT;
      }
      out += static_cast<std::size_t>(n);
      x->bodyPos += static_cast<std::uint64_t>(n);
      // One file read per call: libcurl sends it before asking for more. Once the file is all
      // read, the tail goes along in the same call, so a small body leaves in one piece.
      if (filePos + static_cast<std::uint64_t>(n) < b.fileSize) break;
      continue;
    }
    const std::uint64_t tailPos = filePos - b.fileSize;
    if (tailPos >= b.tail.size()) break;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room - out, b.tail.size() - tailPos));
    std::memcpy(buf + out, b.tail.data() + tailPos, n);
    out += n;
    x->bodyPos += n;
  }
  return out;
}

// Reads a small body whole, checking the file afterwards as onRead does after every piece: a body
// read while its file changed is never sent.
std::optional<Error> readWholeBody(Exchange& x) {
  const HttpBody& b = x.body;
  x.wholeBody.clear();
  x.wholeBody.reserve(static_cast<std::size_t>(b.Size()));
  x.wholeBody += b.head;
  std::uint64_t done = 0;
  while (done < b.fileSize) {
    char buf[16 * 1024];
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, b.fileSize - done));
    const ssize_t n = ::pread(b.file.get(), buf, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read file: " + ErrnoText(errno));
    if (n == 0) return Error(std::string(kFileChanged));
    x.wholeBody.append(buf, static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  if (b.file.get() >= 0 && !fileUnchanged(b)) return Error(std::string(kFileChanged));
  x.wholeBody += b.tail;
  return std::nullopt;
}

// libcurl rewinds the body when it sends it again, for instance on a fresh connection after a
// pooled one turned out dead.
int onSeek(void* user, curl_off_t offset, int origin) noexcept {
  auto* x = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > x->body.Size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  x->bodyPos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The engine keeps the sockets of its connections, each with its local port once known, so that it
// can see how much of what libcurl wrote the peer has taken (libcurl tells the socket of a
// connection only after the transfer).
using Sockets = std::unordered_map<int, int>;

curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) noexcept {
  auto* sockets = static_cast<Sockets*>(user);
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    sockets->emplace(fd, -1);
  } catch (...) {
  }
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) noexcept {
  static_cast<Sockets*>(user)->erase(fd);
  return ::close(fd);
}

int localPortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// Called once the request's connection is made or taken from the pool: finds its socket by the
// local port. A socket's port is asked for once, the first time it is looked for.
int onConnected(void* user, char*, char*, int, int localPort) noexcept {
  auto* x = static_cast<Exchange*>(user);
  x->sock = -1;
  for (auto& [fd, port] : *x->sockets) {
    if (port <= 0) port = localPortOf(fd);  // 0: not bound yet
    if (port == localPort) {
      x->sock = fd;
      break;
    }
  }
  return CURL_PREREQFUNC_OK;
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
  std::optional<Error> followRedirect(Exchange& x);
  Result<const Target*> knownTarget(const std::string& url);
  bool diedOnAPooledConnection(const Exchange& x, std::optional<CURLcode> result) const;
  void complete(Exchange& x, Result<HttpResponse> r);
  void abortCancelled();
  void checkProgress(Clock::time_point now);
  std::string stallText(Exchange& x) const;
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
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> exchanges_;
  std::unordered_map<std::string, HostQueue> hosts_;
  // The addresses requests were sent to, taken apart: callers send to the same few again and again.
  std::unordered_map<std::string, Target> targets_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::vector<Easy> spare_;
  Sockets sockets_;
  int running_ = 0;
  Clock::time_point nextProgressCheck_{};

  std::thread thread_;
};

HttpEngine::Impl::Impl(HttpEngineOptions options)
    : options_(std::move(options)),
      httpProxy_(upperCaseHttpProxy()),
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
  auto target = knownTarget(x.url);
  if (!target) {
    complete(x, std::unexpected(target.error()));
    return;
  }
  x.first = **target;
  x.current = **target;
  hosts_[x.first.hostKey].waiting.push_back(&x);
}

// The address taken apart, kept for the next request to it: callers send to the same few again and
// again, and libcurl's URL parser is one of the dearer steps of a request.
Result<const Target*> HttpEngine::Impl::knownTarget(const std::string& url) {
  if (auto it = targets_.find(url); it != targets_.end()) return &it->second;
  auto parsed = parseTarget(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (targets_.size() >= kTargetsKept) targets_.clear();
  return &targets_.emplace(url, std::move(*parsed)).first->second;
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
      if (startQueued()) continue;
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
  std::vector<std::function<void()>> fresh;
  {
    std::lock_guard lock(inboxMu_);
    if (stopping_) return false;
    fresh.swap(inbox_);
  }
  for (auto& fn : fresh) {
    try {
      fn();
    } catch (...) {
      // The caller's work owns its failures; an exception here must not end the engine.
    }
  }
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
    x.body = std::move(*body);
  }
  if (!x.easy) x.easy = takeEasy();
  if (!x.easy) return Error("create request: out of memory");
  ++x.requests;
  x.headStatus = 0;
  if (!x.errbuf) x.errbuf = std::make_unique<char[]>(CURL_ERROR_SIZE);
  x.errbuf[0] = '\0';
  x.bodyPos = 0;
  x.bodyError.clear();
  x.response = {};
  x.lastUp = x.lastDown = -1;
  x.lastUnacked = -1;
  x.sock = -1;
  x.sockets = &sockets_;
  x.lastProgress = Clock::now();

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  bool ok = true;
  for (const std::string& h : x.req.headers) {
    // A GET has no body, so no header that describes one.
    if (x.get && lower(h.substr(0, h.find(':'))) == "content-type") continue;
    ok = ok && add(h);
  }
  if (!x.req.authorization.empty() && sameSite(x.current.host, x.first.host)) {
    ok = ok && add(x.req.authorization);
  }
  // Large bodies would otherwise wait up to a second for a "100 Continue" before they go out.
  ok = ok && add("Expect:");
  x.headers.reset(list);
  if (!ok) return Error("create request: out of memory");

  CURL* e = x.easy.get();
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
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &sockets_);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &sockets_);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers.get());
  if (!options_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());
  if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
  if (x.current.scheme == "http" && !httpProxy_.empty())
    curl_easy_setopt(e, CURLOPT_PROXY, httpProxy_.c_str());
  if (x.get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (x.body.Size() <= kWholeBodyBytes) {
    if (auto err = readWholeBody(x)) return err;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.wholeBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.wholeBody.data());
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
  if (sendAgain || (r && isRedirect(r->status))) {
    if (auto err = sendAgain ? startRequest(x) : followRedirect(x))
      r = std::unexpected(*err);
    else
      return;  // the exchange goes on with its next request, in the same place in its queue
  }
  if (auto it = hosts_.find(x.first.hostKey); it != hosts_.end()) --it->second.inFlight;
  complete(x, std::move(r));
}

// The status of the answer decides once its head has arrived whole: a failure while its body was
// still coming in (no progress, cancellation) only cuts the body short.
Result<HttpResponse> HttpEngine::Impl::outcome(Exchange& x, std::optional<CURLcode> result,
                                               std::optional<Error> reason) {
  long status = 0;
  if (result == CURLE_OK) {
    curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  } else if (x.headStatus != 0 && !isRedirect(x.headStatus)) {
    status = x.headStatus;
  }
  if (status != 0) {
    x.response.status = status;
    return std::move(x.response);
  }
  if (reason) return std::unexpected(*reason);
  if (!x.bodyError.empty()) return std::unexpected(Error(x.bodyError));
  return std::unexpected(
      Error(x.errbuf && x.errbuf[0] != '\0' ? x.errbuf.get() : curl_easy_strerror(*result)));
}

// A server may close an idle connection just as a request goes out on it. libcurl sends the request
// again by itself when that shows while it waits for the answer, but not when it shows while the
// body is still going out. Such a request, on a connection from the pool and without any answer,
// goes once more on a new connection; a request that had a connection of its own failed for real.
bool HttpEngine::Impl::diedOnAPooledConnection(const Exchange& x, std::optional<CURLcode> result) const {
  if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR) return false;
  if (x.resent || !x.bodyError.empty() || x.requests >= options_.maxRequests) return false;
  long connects = 0;
  long answered = 0;  // bytes of response heads this request received
  curl_easy_getinfo(x.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(x.easy.get(), CURLINFO_HEADER_SIZE, &answered);
  return connects == 0 && answered == 0;
}

// After 301, 302, 307 and 308 the same POST goes to the new address; after 303 a GET does, and its
// answer decides. The key goes along only to the first host and its subdomains, and a redirect from
// https to http is never followed, so neither the key nor the file travels in clear text.
std::optional<Error> HttpEngine::Impl::followRedirect(Exchange& x) {
  char* location = nullptr;
  curl_easy_getinfo(x.easy.get(), CURLINFO_REDIRECT_URL, &location);
  long status = 0;
  curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (location == nullptr || *location == '\0') {
    return Error("redirect (status " + std::to_string(status) + ") without a location");
  }
  const std::string next = location;
  if (x.requests >= options_.maxRequests) {
    return Error("too many redirects: stopped after " + std::to_string(x.requests) + " requests");
  }
  auto target = parseTarget(next);
  if (!target) return target.error();
  if (x.current.scheme == "https" && target->scheme != "https") {
    return Error("refusing to follow a redirect from https to " + next + ": it would leave TLS");
  }
  x.url = next;
  x.current = *target;
  if (status == 303) x.get = true;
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

// A request that moved no byte either way for the stall time-out is ended; one that is still
// connecting is left to the connect time-out.
void HttpEngine::Impl::checkProgress(Clock::time_point now) {
  if (now < nextProgressCheck_) return;
  nextProgressCheck_ = now + std::min(kProgressCheck, options_.stallTimeout / 4);
  std::vector<Exchange*> stalled;
  for (auto& [id, owned] : exchanges_) {
    Exchange& x = *owned;
    if (!x.easy) continue;
    curl_off_t up = 0;
    curl_off_t down = 0;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(x.easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(x.easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(x.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // What libcurl has written may still sit in the kernel's send buffer, which on a slow link
    // takes many seconds to drain: the peer taking bytes from it is progress too.
    int unacked = 0;
    if (x.sock < 0 || ::ioctl(x.sock, SIOCOUTQ, &unacked) != 0) unacked = 0;
    if (pretransfer == 0 || up != x.lastUp || down != x.lastDown || x.headerBytes != x.lastHeaderBytes ||
        unacked != x.lastUnacked) {
      x.lastUp = up;
      x.lastDown = down;
      x.lastUnacked = unacked;
      x.lastHeaderBytes = x.headerBytes;
      x.lastProgress = now;
    } else if (now - x.lastProgress >= options_.stallTimeout) {
      stalled.push_back(&x);
    }
  }
  for (Exchange* x : stalled) finishRequest(*x, std::nullopt, Error(stallText(*x)));
}

std::string HttpEngine::Impl::stallText(Exchange& x) const {
  const std::string after = "no progress for " + durationText(options_.stallTimeout);
  if (x.get) return after + " waiting for the answer to a GET";
  const std::uint64_t total = x.body.Size();
  const auto sent =
      static_cast<std::uint64_t>(std::max<curl_off_t>(x.lastUp - std::max(x.lastUnacked, 0), 0));
  if (sent < total) {
    return after + " after sending " + std::to_string(sent) + " of " + std::to_string(total) + " bytes";
  }
  if (x.headerBytes == 0)
    return after + " waiting for an answer after sending all " + std::to_string(total) + " bytes";
  return after + " while receiving the answer";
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
