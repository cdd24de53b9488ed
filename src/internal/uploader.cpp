#include "internal/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "internal/errors.h"
#include "internal/multipart.h"
#include "internal/quarantine.h"
#include "internal/redirect_rule.h"
#include "platform/build_info.h"
#include "platform/open_regular.h"
#include "platform/path.h"

namespace tolv::internal {

using platform::CancellationToken;
using platform::Error;
using platform::HttpBody;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;
using Clock = platform::HttpEngine::Clock;

namespace {

constexpr int kAttempts = 5;
// The longest one slice of a quarantine copy keeps the engine from its transfers.
constexpr std::chrono::milliseconds kCopySlice{20};
// How long a watched directory, once verified, is used again to open files in it without walking
// its path again.
constexpr std::chrono::milliseconds kReuseVerifiedDir{20};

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

bool isSuccess(long status) {
  return status >= 200 && status <= 299;
}

// The start of a refusal's body as the engine kept it, cut at a character boundary, with the whole
// size noted when there was more: a large error page must not make a huge log line.
std::string refusalBody(const HttpResponse& r) {
  std::string body = r.bodyStart;
  if (r.bodySize <= body.size()) return body;
  std::size_t end = body.size();
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(body[end - 1]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  if (end > 0 && static_cast<unsigned char>(body[end - 1]) >= 0xC0) --end;
  body.resize(end);
  return body + "\xE2\x80\xA6 (" + std::to_string(r.bodySize) + " bytes)";
}

}  // namespace

// What an attempt does with the file it opened.
struct Uploader::Verdict {
  enum Kind { Send, Wait, Withdraw } kind = Send;
  platform::Clock::Duration wait{};  // Wait: until the file has been left alone for the quiet period
};

struct Uploader::Task {
  std::uint64_t id = 0;
  std::shared_ptr<CancellationToken> ctx;
  std::string filePath;
  std::string targetUrl;
  std::string apiKey;
  std::function<void(UploadOutcome)> onDone;
  OnOpened onOpened;
  int failed = 0;  // attempts made and failed so far
  std::string lastErr;
  bool bodyFailed = false;          // the running attempt could not read its file, so nothing was sent
  std::optional<Verdict> declined;  // the running attempt sent nothing, and why
  std::optional<platform::FileIdentity> version;  // what the task was given: its first attempt's
  bool inEngine = false;  // the running attempt was handed to the engine and has not come back
  std::unique_ptr<QuarantineCopy> quarantine;  // only while the copy is being made

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // A task that is dropped before it ended (the engine stopped) still reports, so a wait group that
  // counts tasks stays balanced.
  ~Task() {
    if (!onDone) return;
    try {
      onDone(UploadOutcome::Abandoned);
    } catch (...) {
    }
  }
  bool cancelled() const { return ctx && ctx->IsCancelled(); }
};

struct Uploader::TaskTable {
  std::unordered_map<std::uint64_t, std::shared_ptr<Task>> tasks;
  // Per target URL, while it has attempts in the engine or tasks waiting for room there.
  struct Turns {
    int inEngine = 0;           // attempts handed to the engine and not yet answered
    std::deque<Task*> waiting;  // tasks whose next attempt waits for room, oldest first
    bool admitting = false;     // the waiting tasks' turn is posted
  };
  std::unordered_map<std::string, Turns> turns;
  std::uint64_t nextId = 1;
  // Directories verified lately (one or two: the watched ones), each with the time until which it
  // is used again; closed by a timer once none is, so a removed directory is not kept alive.
  struct HeldDir {
    std::string key;  // the file paths' text before their last "/"
    platform::dir::Handle dir;
    Clock::time_point until;
  };
  std::vector<HeldDir> heldDirs;
};

Uploader::Uploader(std::string quarantineDir, platform::Logger& log, UploaderTiming timing,
                   std::shared_ptr<platform::dir::Registry> dirs)
    : quarantineDir_(std::move(quarantineDir)),
      log_(log),
      timing_(timing),
      clock_(timing_.clock ? *timing_.clock : platform::SteadyClock()),
      dirs_(std::move(dirs)),
      table_(std::make_unique<TaskTable>()) {
  platform::HttpEngineOptions options;
  options.maxRequestsPerHost = kMaxRequestsPerHost;
  options.maxRequests = kMaxRequestsPerAttempt;
  options.redirectRule = FollowRedirect;
  options.connectTimeout = timing_.connectTimeout;
  options.stallTimeout = timing_.stallTimeout;
  options.userAgent = "tolv-connect/" + std::string(platform::build::kVersion);
  sleeps_ = std::make_unique<platform::TimerQueue>(clock_);
  engine_ = std::make_unique<platform::HttpEngine>(std::move(options));
  http_ = engine_.get();
}

Uploader::~Uploader() {
  // The back-off thread stops first, so no sleep that ends hands a task to an engine going away. Its
  // queue stays until the engine has stopped: an attempt that fails meanwhile still starts a sleep
  // there, which never ends, and the task is abandoned with the others.
  sleeps_->Stop();
  engine_.reset();
  sleeps_.reset();
  table_->tasks.clear();
}

void Uploader::Upload(std::shared_ptr<platform::CancellationToken> ctx, std::string filePath,
                      std::string targetUrl, std::string apiKey, std::function<void(UploadOutcome)> onDone,
                      OnOpened onOpened) {
  auto t = std::make_shared<Task>();
  t->onOpened = std::move(onOpened);
  t->ctx = std::move(ctx);
  t->filePath = std::move(filePath);
  t->targetUrl = std::move(targetUrl);
  t->apiKey = std::move(apiKey);
  // The task's own text: Run is done with it before the task can end.
  const std::string& path = t->filePath;
  sequencer_.Run(
      path,
      [this, t = std::move(t)](PathSequencer::OnDone done) mutable {
        t->onDone = std::move(done);
        http_->Run([this, t = std::move(t)] { adopt(t); });
      },
      std::move(onDone));
}

void Uploader::Post(std::function<void()> fn) {
  http_->Run(std::move(fn));
}

void Uploader::PostToSleeps(std::function<void()> fn) {
  sleeps_->Start(platform::Clock::Duration::zero(), std::move(fn));
}

void Uploader::adopt(std::shared_ptr<Task> task) {
  Task& t = *task;
  t.id = table_->nextId++;
  table_->tasks.emplace(t.id, std::move(task));
  beginAttempt(t);
}

// The poll before each attempt is the only place where cancellation ends a task. An attempt that
// finds the engine full waits its turn behind the others.
void Uploader::beginAttempt(Task& t) {
  if (endIfCancelled(t)) return;
  TaskTable::Turns& turns = table_->turns[t.targetUrl];
  if (turns.inEngine >= kMaxAttemptsInEngine || !turns.waiting.empty()) {
    turns.waiting.push_back(&t);
    return;
  }
  attempt(t);
}

bool Uploader::endIfCancelled(Task& t) {
  if (!t.cancelled()) return false;
  log_.Info("Upload cancelled",
            {{"file", t.filePath}, {"reason", CancellationToken::kReason}, {"status", "cancelled"}});
  endTask(t, UploadOutcome::Cancelled);
  return true;
}

void Uploader::attempt(Task& t) {
  try {
    if (auto err = tryUpload(t)) failAttempt(t, *err);
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the attempt fails, not the process.
    failAttempt(t, Error(std::string("prepare upload: ") + e.what()));
  }
}

// An attempt has left the engine: the tasks waiting for its target take the room, oldest first, in
// posted work rather than inside the engine's callback, so that a long row of cancelled tasks ends
// in a loop and not in a deep chain of calls.
void Uploader::leftEngine(Task& t) {
  if (!t.inEngine) return;
  t.inEngine = false;
  auto it = table_->turns.find(t.targetUrl);
  if (it == table_->turns.end()) return;
  TaskTable::Turns& turns = it->second;
  --turns.inEngine;
  if (turns.waiting.empty()) {
    if (turns.inEngine == 0) table_->turns.erase(it);
    return;
  }
  if (turns.admitting) return;
  turns.admitting = true;
  http_->Run([this, url = t.targetUrl] { admitWaiting(url); });
}

void Uploader::admitWaiting(const std::string& targetUrl) {
  for (;;) {
    auto it = table_->turns.find(targetUrl);
    if (it == table_->turns.end()) return;
    TaskTable::Turns& turns = it->second;
    turns.admitting = false;
    if (turns.waiting.empty()) {
      if (turns.inEngine == 0) table_->turns.erase(it);
      return;
    }
    if (turns.inEngine >= kMaxAttemptsInEngine) return;
    Task& t = *turns.waiting.front();
    turns.waiting.pop_front();
    if (!endIfCancelled(t)) attempt(t);
  }
}

// Hands one attempt's request to the engine. An error means that nothing was sent. The file is
// opened only when the request's turn comes and streamed from that descriptor; its size is fixed
// then, and a file that changes while it is being sent fails the attempt.
std::optional<Error> Uploader::tryUpload(Task& t) {
  auto boundary = multipart::NewBoundary();
  if (!boundary) return boundary.error();
  if (auto r = checkHeaderValue("Authorization", t.apiKey); !r) return r.error();

  HttpRequest req;
  req.url = t.targetUrl;
  req.headers = {"Content-Type: " + multipart::ContentType(*boundary)};
  req.authorization = "Authorization: Bearer " + t.apiKey;
  t.bodyFailed = false;
  t.declined.reset();
  req.body = [this, &t, b = *boundary]() -> Result<HttpBody> {
    struct stat info {};
    auto file = openSource(t.filePath, &info);
    if (const Verdict v = admit(t, file ? &info : nullptr); v.kind != Verdict::Send) {
      t.declined = v;
      return std::unexpected(Error("not sent"));  // never shown: the verdict decides what follows
    }
    if (!file) {
      t.bodyFailed = true;
      return std::unexpected(file.error());
    }
    HttpBody body;
    multipart::AppendFilePartHead(body.head, b, "file", platform::path::Base(t.filePath));
    body.SetFile(std::move(*file), info);
    multipart::AppendClose(body.tail, b);
    return body;
  };
  ++table_->turns[t.targetUrl].inEngine;
  t.inEngine = true;
  try {
    http_->Send(std::move(req), t.ctx, [this, &t](Result<HttpResponse> r) {
      leftEngine(t);
      try {
        finishTryUpload(t, std::move(r));
      } catch (const std::exception& e) {
        failAttempt(t, Error(std::string("finish upload: ") + e.what()));
      }
    });
  } catch (...) {
    leftEngine(t);
    throw;
  }
  return std::nullopt;
}

// A file is opened by name inside its directory once that directory is verified: walked again
// from its path and found to be the one taken up. In a burst many files of one directory are opened
// within moments of each other, so a directory verified is used again for a short while, as if
// those files had been opened that much earlier; then its descriptor is closed.
Result<platform::file::Fd> Uploader::openSource(const std::string& filePath, struct stat* info) {
  if (!dirs_) return platform::file::OpenRegular(filePath, O_RDONLY, 0, info);
  const std::string_view key = std::string_view(filePath).substr(0, filePath.rfind('/'));
  const auto now = Clock::now();
  auto& held = table_->heldDirs;
  auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.key == key; });
  if (it == held.end() || it->until <= now) {
    auto verified = dirs_->Verified(platform::path::Dir(filePath));
    if (!verified) return std::unexpected(verified.error());
    if (held.empty()) http_->At(now + kReuseVerifiedDir, [this] { dropHeldDirs(); });
    if (it == held.end()) it = held.insert(held.end(), {std::string(key), {}, {}});
    it->dir = std::move(*verified);
    it->until = now + kReuseVerifiedDir;
  }
  return platform::dir::OpenFileAt(it->dir.fd.get(), platform::path::Base(filePath), filePath, O_RDONLY,
                                   info);
}

void Uploader::dropHeldDirs() {
  auto& held = table_->heldDirs;
  const auto now = Clock::now();
  std::erase_if(held, [now](const auto& h) { return h.until <= now; });
  if (held.empty()) return;
  const auto next = std::min_element(held.begin(), held.end(),
                                     [](const auto& a, const auto& b) { return a.until < b.until; });
  http_->At(next->until, [this] { dropHeldDirs(); });
}

// Whether an attempt may send the version it opened (nothing: it could not open one): the version the
// task was given, or a later one nobody has changed for the quiet period. A version changed more
// lately may be half written, and a write whose event is not read yet (a stalled loop) will give it
// a task of its own; the attempt waits until it is quiet. The owner of the file has the last word.
Uploader::Verdict Uploader::admit(Task& t, const struct stat* opened) {
  std::optional<platform::FileIdentity> id;
  if (opened != nullptr) {
    id = platform::IdentityOf(*opened);
    if (id != t.version) {
      if (const auto wait = untilQuiet(*opened); wait > platform::Clock::Duration::zero())
        return {Verdict::Wait, wait};
    }
  }
  if (t.onOpened && t.onOpened(t.filePath, id) != TaskStanding::Current) return {Verdict::Withdraw, {}};
  if (id) t.version = id;
  return {};
}

// The change time moves with every write, truncation, rename and change of attributes, and nobody
// can set it back. A change time further ahead than the quiet period means the wall clock was set
// back since: it tells nothing then, and the events that set the task going stand.
platform::Clock::Duration Uploader::untilQuiet(const struct stat& st) const {
  using namespace std::chrono;
  const platform::Clock::Duration quiet = timing_.quiet;
  if (quiet <= platform::Clock::Duration::zero()) return {};
  const system_clock::time_point changed(
      duration_cast<system_clock::duration>(seconds(st.st_ctim.tv_sec) + nanoseconds(st.st_ctim.tv_nsec)));
  const auto since = duration_cast<platform::Clock::Duration>(clock_.WallNow() - changed);
  if (since >= quiet || since <= -quiet) return {};
  return std::min(quiet - since, quiet);
}

// A wait for quiet is not a failed attempt: when it ends the task opens the file again and asks
// anew, before an attempt or before the quarantine copy.
void Uploader::waitForQuiet(Task& t, platform::Clock::Duration wait, bool beforeCopy) {
  sleeps_->Start(wait, [this, &t, beforeCopy] {
    http_->Run([this, &t, beforeCopy] { beforeCopy ? afterSleep(t) : beginAttempt(t); });
  });
}

void Uploader::finishTryUpload(Task& t, Result<HttpResponse> r) {
  if (t.declined) {
    const Verdict v = *std::exchange(t.declined, std::nullopt);
    if (v.kind == Verdict::Wait) {
      waitForQuiet(t, v.wait, false);
    } else {
      endTask(t, UploadOutcome::Withdrawn);
    }
    return;
  }
  if (!r) {
    failAttempt(t, t.bodyFailed ? r.error() : Error::Wrap("post " + t.targetUrl, r.error()));
    return;
  }
  if (!isSuccess(r->status)) {
    failAttempt(t, Error(NewHTTPError(r->status, refusalBody(*r)).Error()));
    return;
  }
  // A delivered file's two records go out with one write.
  log_.Write({{platform::Level::Info,
               "File sent successfully",
               {{"file", platform::path::Base(t.filePath)}, {"http_status", r->status}}},
              {platform::Level::Info, "Upload finished", {{"file", t.filePath}, {"status", "uploaded"}}}});
  endTask(t, UploadOutcome::Delivered);
}

// Sleeps are never cut short: a task moves on only when its time has come.
void Uploader::failAttempt(Task& t, const Error& err) {
  ++t.failed;
  failedAttempts_.fetch_add(1, std::memory_order_relaxed);
  log_.Warn("Upload attempt failed", {{"file", t.filePath}, {"attempt", t.failed}, {"error", err.message()}});
  t.lastErr = err.message();
  sleeps_->Start(timing_.backoffBase * (1 << (t.failed - 1)),
                 [this, &t] { http_->Run([this, &t] { afterSleep(t); }); });
}

void Uploader::afterSleep(Task& t) {
  if (t.failed < kAttempts) {
    beginAttempt(t);
    return;
  }
  // The copy too is made only of the version the task was given or a later quiet one.
  struct stat info {};
  auto source = openSource(t.filePath, &info);
  if (const Verdict v = admit(t, source ? &info : nullptr); v.kind == Verdict::Wait) {
    waitForQuiet(t, v.wait, true);
    return;
  } else if (v.kind == Verdict::Withdraw) {
    endTask(t, UploadOutcome::Withdrawn);
    return;
  }
  log_.Error("Failed to upload file after multiple retries",
             {{"file", t.filePath}, {"error", t.lastErr}, {"status", "failed"}});
  auto begun = QuarantineCopy::Begin(quarantineDir_, t.filePath, std::move(source), log_, dirs_.get());
  if (auto* outcome = std::get_if<UploadOutcome>(&begun)) {
    endTask(t, *outcome);
    return;
  }
  t.quarantine = std::make_unique<QuarantineCopy>(std::move(std::get<QuarantineCopy>(begun)));
  stepQuarantine(t);
}

// A large copy goes in slices between the engine's other work, so requests in flight and files that
// settle meanwhile are not held up by it.
void Uploader::stepQuarantine(Task& t) {
  if (auto outcome = t.quarantine->Step(Clock::now() + kCopySlice)) {
    t.quarantine.reset();
    endTask(t, *outcome);
    return;
  }
  http_->Run([this, &t] { stepQuarantine(t); });
}

// The task is gone once this returns, so nothing after it may touch the task: the report's own
// failure is the caller's, as in the task's destructor, and does not come back as the task's.
void Uploader::endTask(Task& t, UploadOutcome outcome) noexcept {
  std::function<void(UploadOutcome)> onDone = std::move(t.onDone);
  t.onDone = nullptr;
  table_->tasks.erase(t.id);
  try {
    if (onDone) onDone(outcome);
  } catch (...) {
  }
}

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, platform::Logger& log, UploaderTiming timing,
                                      std::shared_ptr<platform::dir::Registry> dirs) {
  return std::make_unique<Uploader>(std::move(quarantineDir), log, timing, std::move(dirs));
}

}  // namespace tolv::internal
