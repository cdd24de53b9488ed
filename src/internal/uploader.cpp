#include "internal/uploader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/errors.h"
#include "internal/multipart.h"
#include "platform/file.h"
#include "platform/path.h"

namespace tolv::internal {

using platform::CancellationToken;
using platform::Error;
using platform::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAttempts = 5;
// libcurl counts redirects, not requests: nine redirects make ten requests in a row.
constexpr long kMaxRedirects = 9;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxCachedConnections = 4 * kMaxRequestsPerHost;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kCopyMode = 0644;
// The longest the engine sleeps in curl_multi_poll when nothing is due; any new work wakes it.
constexpr std::chrono::milliseconds kIdlePoll = std::chrono::minutes(1);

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

// What the engine needs of the upload address before any attempt: the scheme (for the proxy) and
// the host and port (for the per-host limit).
struct Target {
  std::string scheme;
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
  Target t{part(CURLUPART_SCHEME, 0),
           part(CURLUPART_HOST, 0) + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  for (char& c : t.hostKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// A header value with a line break could smuggle further headers into the request; any control
// character makes the value unusable, so nothing is sent. The value itself is a secret and stays
// out of the message.
Result<void> checkHeaderValue(std::string_view name, std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(Error("refusing to send header \"" + std::string(name) +
                                   "\": its value holds a control character"));
    }
  }
  return {};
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

// One request in flight: everything libcurl reads from or writes into while it runs. Finished
// transfers are kept for the next requests with their handle's options (see takeTransfer).
struct Transfer {
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::string body;
  std::string response;
  // Status of the last response head received whole; 0 while a head is still arriving.
  long headStatus = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The address whose fixed options the handle holds; empty when they must be set anew.
  std::string configuredFor;
};

bool isSuccess(long status) {
  return status >= 200 && status <= 299;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    x->headStatus = 0;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) x->headStatus = code;  // 1xx heads are interim
  }
  return size * count;
}

// A refused upload's body goes whole into its error; an accepted one's is drained and dropped, so
// the connection stays usable.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Transfer*>(user);
  if (!isSuccess(x->headStatus)) x->response.append(data, size * count);
  return size * count;
}

struct Task {
  std::uint64_t id = 0;
  std::shared_ptr<CancellationToken> ctx;
  std::string filePath;
  std::string targetUrl;
  std::string apiKey;
  std::function<void(UploadOutcome)> onDone;
  Result<Target> target;
  int failed = 0;  // attempts made and failed so far
  std::string lastErr;
  std::uint64_t wakeupId = 0;
  std::unique_ptr<Transfer> transfer;  // only while a request runs

  bool cancelled() const { return ctx && ctx->IsCancelled(); }
  const std::string& hostKey() const {
    static const std::string kNone;
    return target ? target->hostKey : kNone;
  }
};

struct HostQueue {
  int inFlight = 0;
  std::deque<Task*> waiting;
};

}  // namespace

class Uploader::Engine {
 public:
  Engine(std::string quarantineDir, platform::Logger& log, UploaderTiming timing);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Submit(std::unique_ptr<Task> task);

 private:
  void run();
  bool adoptNewTasks();
  void beginAttempt(Task& t);
  bool startQueued();
  std::optional<Error> tryUpload(Task& t);
  void collectFinished();
  void finishRequest(Task& t, std::optional<CURLcode> result);
  Result<long> finishTryUpload(Task& t, std::optional<CURLcode> result);
  void failAttempt(Task& t, const Error& err);
  void abortCancelled();
  void wakeSleepers(Clock::time_point now);
  void giveUp(Task& t);
  UploadOutcome copyToQuarantine(const std::string& filePath);
  void endTask(Task& t, UploadOutcome outcome);
  void abandonAll();
  int pollTimeoutMs() const;
  const Result<Target>& knownTarget(const std::string& url);
  std::unique_ptr<Transfer> takeTransfer(const std::string& url, const Target& target);
  void recycle(std::unique_ptr<Transfer> x, bool clean);

  // Fields every task only reads.
  const std::string quarantineDir_;
  platform::Logger& log_;
  const UploaderTiming timing_;
  const std::string httpProxy_;

  CURLM* multi_;
  std::shared_ptr<Waker> waker_;

  std::mutex inboxMu_;
  std::vector<std::unique_ptr<Task>> inbox_;
  bool stopping_ = false;

  // Engine thread only.
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Task>> tasks_;
  std::unordered_map<std::string, HostQueue> hosts_;
  std::multimap<Clock::time_point, Task*> sleeping_;
  // The daemon sends every file to one address: it is parsed once, not once per file.
  std::unordered_map<std::string, Result<Target>> targets_;
  // Transfers of finished requests, kept for the next ones: a handle that ended cleanly keeps its
  // options, which saves setting them again; a new handle would cost more still.
  std::vector<std::unique_ptr<Transfer>> spare_;

  std::thread thread_;
};

Uploader::Engine::Engine(std::string quarantineDir, platform::Logger& log, UploaderTiming timing)
    : quarantineDir_(std::move(quarantineDir)),
      log_(log),
      timing_(timing),
      httpProxy_(upperCaseHttpProxy()),
      multi_((initCurlOnce(), curl_multi_init())),
      waker_(std::make_shared<Waker>(multi_)) {
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  thread_ = std::thread([this] { run(); });
}

Uploader::Engine::~Engine() {
  {
    std::lock_guard lock(inboxMu_);
    stopping_ = true;
  }
  waker_->Wake();
  thread_.join();
  waker_->Detach();
  curl_multi_cleanup(multi_);
}

void Uploader::Engine::Submit(std::unique_ptr<Task> task) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(inboxMu_);
    wasEmpty = inbox_.empty();
    inbox_.push_back(std::move(task));
  }
  // The engine takes the whole inbox at once, so only the first task of a batch needs to wake it:
  // in a burst of settled files this saves a wake-up and an engine round per file.
  if (wasEmpty) waker_->Wake();
}

void Uploader::Engine::run() {
  while (true) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    collectFinished();
    if (!adoptNewTasks()) break;
    if (waker_->TakeCancel()) abortCancelled();
    wakeSleepers(Clock::now());
    // New requests are sent by the next curl_multi_perform at once; a poll first would only find
    // nothing to wait for.
    if (startQueued()) continue;
    curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
  }
  abandonAll();
}

// Takes the tasks that Upload handed over; false once the engine is asked to stop.
bool Uploader::Engine::adoptNewTasks() {
  std::vector<std::unique_ptr<Task>> fresh;
  bool stopping = false;
  {
    std::lock_guard lock(inboxMu_);
    fresh.swap(inbox_);
    stopping = stopping_;
  }
  for (auto& owned : fresh) {
    Task& t = *owned;
    t.id = nextId_++;
    tasks_.emplace(t.id, std::move(owned));
    if (stopping) continue;
    t.target = knownTarget(t.targetUrl);
    if (t.ctx) t.wakeupId = t.ctx->AddWakeup([w = waker_] { w->NoteCancel(); });
    beginAttempt(t);
  }
  return !stopping;
}

// The poll before each attempt is the only place where cancellation ends a task.
void Uploader::Engine::beginAttempt(Task& t) {
  if (t.cancelled()) {
    log_.Info("Upload cancelled",
              {{"file", t.filePath}, {"reason", CancellationToken::kReason}, {"status", "cancelled"}});
    endTask(t, UploadOutcome::Cancelled);
    return;
  }
  hosts_[t.hostKey()].waiting.push_back(&t);
}

// True when a request was started.
bool Uploader::Engine::startQueued() {
  bool started = false;
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    HostQueue& q = it->second;
    while (q.inFlight < kMaxRequestsPerHost && !q.waiting.empty()) {
      Task& t = *q.waiting.front();
      q.waiting.pop_front();
      if (auto err = tryUpload(t)) {
        failAttempt(t, *err);
      } else {
        ++q.inFlight;
        started = true;
      }
    }
    it = (q.inFlight == 0 && q.waiting.empty()) ? hosts_.erase(it) : std::next(it);
  }
  return started;
}

// Builds one attempt's request and starts it. An error means that nothing was sent.
std::optional<Error> Uploader::Engine::tryUpload(Task& t) {
  struct stat info {};
  auto file = platform::file::OpenRegular(t.filePath, O_RDONLY, 0, &info);
  if (!file) return file.error();
  auto boundary = multipart::NewBoundary();
  if (!boundary) return boundary.error();

  std::string body;
  multipart::AppendFilePartHead(body, *boundary, "file", platform::path::Base(t.filePath));
  if (auto err =
          platform::file::AppendAll(file->get(), t.filePath, body, static_cast<std::size_t>(info.st_size)))
    return err;
  multipart::AppendClose(body, *boundary);
  file->Close();

  if (!t.target) return t.target.error();
  if (auto r = checkHeaderValue("Authorization", t.apiKey); !r) return r.error();

  curl_slist* headers = nullptr;
  for (const std::string& h : {"Content-Type: " + multipart::ContentType(*boundary),
                               "Authorization: Bearer " + t.apiKey, std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(headers, h.c_str());
    if (grown == nullptr) break;
    headers = grown;
  }
  std::unique_ptr<curl_slist, SlistFree> ownedHeaders(headers);
  std::unique_ptr<Transfer> x = takeTransfer(t.targetUrl, *t.target);
  if (!x || headers == nullptr) return Error("create request: out of memory");
  x->headers = std::move(ownedHeaders);
  x->body = std::move(body);

  CURL* e = x->easy.get();
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->headers.get());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, x->body.data());

  if (const CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
    return Error("start request: " + std::string(curl_multi_strerror(rc)));
  }
  t.transfer = std::move(x);
  return std::nullopt;
}

void Uploader::Engine::collectFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode result = msg->data.result;
    Task* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    finishRequest(*t, result);
  }
}

// result is empty for a request aborted by its cancelled token.
void Uploader::Engine::finishRequest(Task& t, std::optional<CURLcode> result) {
  curl_multi_remove_handle(multi_, t.transfer->easy.get());
  if (auto it = hosts_.find(t.hostKey()); it != hosts_.end()) --it->second.inFlight;
  Result<long> status = finishTryUpload(t, result);
  recycle(std::move(t.transfer), result == CURLE_OK);
  if (!status) {
    failAttempt(t, status.error());
    return;
  }
  // A delivered file's two records go out with one write.
  log_.Write({{platform::Level::Info,
               "File sent successfully",
               {{"file", platform::path::Base(t.filePath)}, {"http_status", *status}}},
              {platform::Level::Info, "Upload finished", {{"file", t.filePath}, {"status", "uploaded"}}}});
  endTask(t, UploadOutcome::Delivered);
}

// The status of the answer decides once its head has arrived whole: a failure while its body was
// still coming in (time-out, cancellation) only cuts the body short. Gives the success status.
Result<long> Uploader::Engine::finishTryUpload(Task& t, std::optional<CURLcode> result) {
  Transfer& x = *t.transfer;
  long status = 0;
  if (result == CURLE_OK) {
    curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  } else if (x.headStatus != 0 && (x.headStatus < 300 || x.headStatus >= 400)) {
    status = x.headStatus;
  }
  if (status == 0) {
    std::string detail(CancellationToken::kReason);
    if (result) detail = x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(*result);
    return std::unexpected(Error::Wrap("post " + t.targetUrl, Error(std::move(detail))));
  }
  if (isSuccess(status)) return status;
  return std::unexpected(Error(NewHTTPError(status, std::move(x.response)).Error()));
}

void Uploader::Engine::failAttempt(Task& t, const Error& err) {
  ++t.failed;
  log_.Warn("Upload attempt failed", {{"file", t.filePath}, {"attempt", t.failed}, {"error", err.message()}});
  t.lastErr = err.message();
  sleeping_.emplace(Clock::now() + timing_.backoffBase * (1 << (t.failed - 1)), &t);
}

// A request in flight is aborted at once; an attempt still waiting for its turn fails the same way.
void Uploader::Engine::abortCancelled() {
  for (auto& [key, q] : hosts_) {
    std::deque<Task*> keep;
    std::deque<Task*> drop;
    for (Task* t : q.waiting) (t->cancelled() ? drop : keep).push_back(t);
    q.waiting.swap(keep);
    for (Task* t : drop) {
      failAttempt(*t, Error::Wrap("post " + t->targetUrl, Error(std::string(CancellationToken::kReason))));
    }
  }
  std::vector<Task*> running;
  for (auto& [id, t] : tasks_) {
    if (t->transfer && t->cancelled()) running.push_back(t.get());
  }
  for (Task* t : running) finishRequest(*t, std::nullopt);
}

// Sleeps are never cut short: a task moves on only when its time has come.
void Uploader::Engine::wakeSleepers(Clock::time_point now) {
  while (!sleeping_.empty() && sleeping_.begin()->first <= now) {
    Task& t = *sleeping_.begin()->second;
    sleeping_.erase(sleeping_.begin());
    if (t.failed == kAttempts) {
      giveUp(t);
    } else {
      beginAttempt(t);
    }
  }
}

void Uploader::Engine::giveUp(Task& t) {
  log_.Error("Failed to upload file after multiple retries",
             {{"file", t.filePath}, {"error", t.lastErr}, {"status", "failed"}});
  endTask(t, copyToQuarantine(t.filePath));
}

namespace {

// The destination is opened without truncation first: when it is the source itself under another
// name (a quarantine directory linked to a watched one), truncating would destroy the very file.
Result<platform::file::Fd> openQuarantineCopy(const std::string& destPath, int srcFd) {
  auto dst = platform::file::OpenRegular(destPath, O_WRONLY | O_CREAT, kCopyMode);
  if (!dst) return dst;
  struct stat s {};
  struct stat d {};
  if (::fstat(srcFd, &s) != 0 || ::fstat(dst->get(), &d) != 0) {
    return std::unexpected(Error::FromErrno("stat", destPath, errno));
  }
  if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
    return std::unexpected(Error("open " + destPath + ": is the source file itself"));
  }
  if (::ftruncate(dst->get(), 0) != 0) return std::unexpected(Error::FromErrno("truncate", destPath, errno));
  return dst;
}

}  // namespace

UploadOutcome Uploader::Engine::copyToQuarantine(const std::string& filePath) {
  if (quarantineDir_.empty()) {
    log_.Info("Quarantine disabled, keeping failed file in original directory",
              {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return UploadOutcome::KeptInPlace;
  }
  if (auto err = platform::file::MkdirAll(quarantineDir_, kDirMode)) {
    log_.Error("Failed to create quarantine directory", {{"dir", quarantineDir_}, {"error", err->message()}});
    return UploadOutcome::QuarantineFailed;
  }
  const std::string destPath = platform::path::Join(quarantineDir_, platform::path::Base(filePath));
  auto src = platform::file::OpenRegular(filePath);
  if (!src) {
    log_.Error("Failed to open source file for quarantine copy",
               {{"file", filePath}, {"error", src.error().message()}});
    return UploadOutcome::QuarantineFailed;
  }
  auto dst = openQuarantineCopy(destPath, src->get());
  if (!dst) {
    log_.Error("Failed to create quarantine copy",
               {{"file", filePath}, {"dest", destPath}, {"error", dst.error().message()}});
    return UploadOutcome::QuarantineFailed;
  }
  if (auto err = platform::file::Copy(src->get(), filePath, dst->get(), destPath)) {
    log_.Error("Failed to copy file to quarantine",
               {{"file", filePath}, {"dest", destPath}, {"error", err->message()}});
    return UploadOutcome::QuarantineFailed;
  }
  log_.Info("Copied failed file to quarantine",
            {{"file", filePath}, {"dest", destPath}, {"status", "failed_quarantined_copy"}});
  return UploadOutcome::Quarantined;
}

void Uploader::Engine::endTask(Task& t, UploadOutcome outcome) {
  if (t.ctx && t.wakeupId != 0) t.ctx->RemoveWakeup(t.wakeupId);
  std::function<void(UploadOutcome)> onDone = std::move(t.onDone);
  tasks_.erase(t.id);
  if (onDone) onDone(outcome);
}

// On the way out every request is dropped without records; each task's onDone still runs, so a
// wait group that counts them stays balanced.
void Uploader::Engine::abandonAll() {
  std::vector<std::function<void(UploadOutcome)>> done;
  for (auto& [id, t] : tasks_) {
    if (t->transfer) curl_multi_remove_handle(multi_, t->transfer->easy.get());
    if (t->ctx && t->wakeupId != 0) t->ctx->RemoveWakeup(t->wakeupId);
    if (t->onDone) done.push_back(std::move(t->onDone));
  }
  sleeping_.clear();
  spare_.clear();
  hosts_.clear();
  tasks_.clear();
  for (auto& fn : done) fn(UploadOutcome::Abandoned);
}

const Result<Target>& Uploader::Engine::knownTarget(const std::string& url) {
  auto it = targets_.find(url);
  if (it == targets_.end()) {
    if (targets_.size() >= 16) targets_.clear();  // a bound for callers with many addresses
    it = targets_.emplace(url, parseTarget(url)).first;
  }
  return it->second;
}

std::unique_ptr<Transfer> Uploader::Engine::takeTransfer(const std::string& url, const Target& target) {
  std::unique_ptr<Transfer> x;
  if (spare_.empty()) {
    x = std::make_unique<Transfer>();
    x->easy.reset(curl_easy_init());
    if (!x->easy) return nullptr;
  } else {
    x = std::move(spare_.back());
    spare_.pop_back();
  }
  x->headStatus = 0;
  x->errbuf[0] = '\0';
  if (x->configuredFor == url) return x;

  // Every option back to its default (connections stay pooled), then the fixed ones of this address.
  CURL* e = x->easy.get();
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timing_.requestTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  if (target.scheme == "http" && !httpProxy_.empty()) curl_easy_setopt(e, CURLOPT_PROXY, httpProxy_.c_str());
  x->configuredFor = url;
  return x;
}

// A transfer whose request went plainly (no error, no redirect) keeps its options for the next
// request to the same address; any other is set up anew when it is taken again.
void Uploader::Engine::recycle(std::unique_ptr<Transfer> x, bool clean) {
  if (spare_.size() >= static_cast<std::size_t>(kMaxRequestsPerHost)) return;
  long redirects = 0;
  curl_easy_getinfo(x->easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  if (!clean || redirects != 0) x->configuredFor.clear();
  x->headers.reset();
  std::string().swap(x->body);  // neither file contents nor refusals are kept between requests
  std::string().swap(x->response);
  spare_.push_back(std::move(x));
}

int Uploader::Engine::pollTimeoutMs() const {
  auto wait = kIdlePoll;
  if (!sleeping_.empty()) {
    const auto untilDue =
        std::chrono::ceil<std::chrono::milliseconds>(sleeping_.begin()->first - Clock::now());
    wait = std::clamp(untilDue, std::chrono::milliseconds(0), kIdlePoll);
  }
  return static_cast<int>(wait.count());
}

Uploader::Uploader(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Uploader::~Uploader() = default;

void Uploader::Upload(std::shared_ptr<platform::CancellationToken> ctx, std::string filePath,
                      std::string targetUrl, std::string apiKey, std::function<void(UploadOutcome)> onDone) {
  auto t = std::make_unique<Task>();
  t->ctx = std::move(ctx);
  t->filePath = std::move(filePath);
  t->targetUrl = std::move(targetUrl);
  t->apiKey = std::move(apiKey);
  t->onDone = std::move(onDone);
  engine_->Submit(std::move(t));
}

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, platform::Logger& log,
                                      UploaderTiming timing) {
  return std::make_unique<Uploader>(
      std::make_unique<Uploader::Engine>(std::move(quarantineDir), log, timing));
}

}  // namespace tolv::internal
