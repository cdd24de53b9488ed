#include "internal/daemon.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>

#include "internal/debouncer.h"
#include "internal/health.h"
#include "internal/ledger.h"
#include "internal/quarantine.h"
#include "internal/state_store.h"
#include "internal/uploader.h"
#include "internal/watched_dirs.h"
#include "platform/build_info.h"
#include "platform/cancel.h"
#include "platform/dir_handle.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/wait_group.h"
#include "platform/watcher.h"

namespace tolv::internal {

namespace {

using platform::Logger;

constexpr std::chrono::milliseconds kDebounceDelay{2000};

// Runs an action when the scope is left, in reverse order of declaration like any local.
template <typename F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

// A start-up failure: the record is written whole (the log does not buffer), then the process ends
// without running the actions arranged for the return.
[[noreturn]] void exitWithError(Logger& log, std::string_view msg,
                                std::initializer_list<platform::Attr> attrs) {
  log.Error(msg, attrs);
  std::cout.flush();
  std::exit(1);
}

// Whether s, its letters lowered, is lower (which has no capitals).
bool equalsLowered(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

enum class LoopEnd { Cancelled, WatcherEnded };

// Waits on the watcher and the signals together. Every wake-up serves each ready source once, in an
// order that alternates, and the watcher hands over at most one bounded batch: a flood of file events
// cannot keep a shutdown signal waiting, nor the reverse.
// The loop also wakes now and then to check that the watched directories are still there.
LoopEnd runEventLoop(Logger& log, platform::Watcher& watcher, platform::SignalCatcher& signals,
                     WatchedDirs& dirs, Health& health) {
  enum { kWatcher, kSignals };
  pollfd fds[2] = {{watcher.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
  const auto onEvent = [&](const platform::WatchEvent& ev) {
    log.Info("File event detected", {{"file", ev.path}, {"operation", ev.ops.String()}});
    dirs.Note(ev);
  };
  const auto onError = [&](const platform::Error& err) {
    log.Error("Watcher error", {{"error", err.message()}});
  };
  using Clock = std::chrono::steady_clock;
  auto lastCheck = Clock::now();
  int first = kWatcher;
  for (;;) {
    // Asked each time: a directory lost in the last round is looked for sooner.
    if (Clock::now() >= lastCheck + dirs.CheckEvery()) {
      dirs.Check();
      lastCheck = Clock::now();
      health.Stir();
    }
    // The health tick runs here, so a loop that hangs stops the watchdog pings with it.
    if (Clock::now() >= health.Due()) health.Tick(Clock::now());
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(lastCheck + dirs.CheckEvery(), health.Due()) - Clock::now());
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (ready == 0) continue;
    health.Stir();
    if (ready < 0) {
      if (errno != EINTR)
        log.Error("Watcher error",
                  {{"error", platform::Error::FromErrno("poll", "inotify", errno).message()}});
      continue;
    }
    for (int k = 0; k < 2; ++k) {
      const int i = (first + k) % 2;
      if (fds[i].revents == 0) continue;
      if (i == kSignals) {
        if (signals.Take()) return LoopEnd::Cancelled;
        continue;
      }
      if ((fds[i].revents & POLLIN) == 0) return LoopEnd::WatcherEnded;  // POLLERR, POLLNVAL
      const auto overflows = watcher.Overflows();
      const auto ended = watcher.Ended();
      if (watcher.Read(onEvent, onError) == platform::Watcher::ReadStatus::Ended)
        return LoopEnd::WatcherEnded;
      if (watcher.Overflows() != overflows) dirs.Rescan();
      if (watcher.Ended() != ended) dirs.Check();
    }
    first = 1 - first;
  }
}

// Takes up the watched directories, and the quarantine directory when set, as they are at start, and
// watches each through its descriptor, so the directory watched is the one taken up. From here on
// sources are read only from these same directories, whatever a non-root user renames or links in
// their paths later. A watched directory that cannot be taken up ends the start as its watch would.
// A quarantine directory that cannot be had now is walked again, and reported, when a copy needs it;
// one that can is cleared of copies that a kill of the last run cut short.
std::shared_ptr<platform::dir::Registry> watchDirectories(Logger& log, const Config& cfg,
                                                          platform::Watcher& watcher) {
  auto dirs = std::make_shared<platform::dir::Registry>();
  const auto watch = [&](const std::string& path, std::string_view failure) {
    auto dir = platform::dir::OpenDir(path);
    std::optional<platform::Error> err = dir ? watcher.Add(dir->fd.get(), path) : dir.error();
    if (err) exitWithError(log, failure, {{"path", path}, {"error", err->message()}});
    dirs->Set(*dir);
  };
  watch(cfg.PdfDir, "Failed to watch PDF directory");
  watch(cfg.JsonDir, "Failed to watch JSON directory");
  if (!cfg.QuarantineDir.empty()) {
    if (auto q = platform::dir::OpenDir(cfg.QuarantineDir)) {
      RemoveUnfinishedCopies(*q, log);
      dirs->Set(*q);
    }
  }
  return dirs;
}

// Files still owed at shutdown (tasks that ended cancelled, timers that had not fired) are already
// in the ledger; this writes them out and says how many the next start will pick up.
void recordWhatIsLeft(Logger& log, Ledger& ledger) {
  if (const std::size_t left = ledger.Owed()) log.Info("Uploads left for the next start", {{"count", left}});
  ledger.Close();
}

}  // namespace

TargetURL resolveTargetURL(std::string_view filePath, const Config& cfg) {
  return TargetRouter(cfg).Resolve(filePath);
}

TargetRouter::TargetRouter(const Config& cfg)
    : dirs_{platform::path::Clean(cfg.PdfDir), platform::path::Clean(cfg.JsonDir)},
      url_(cfg.ApiUrl + "/api") {}

bool TargetRouter::Routed(std::string_view filePath) const {
  const std::string_view ext = platform::path::Ext(filePath);
  const auto in = [&](const std::string& dir) {
    return platform::path::DirAmong(filePath, std::span(&dir, 1)).has_value();
  };
  return (equalsLowered(ext, ".pdf") && in(dirs_[0])) || (equalsLowered(ext, ".json") && in(dirs_[1]));
}

TargetURL TargetRouter::Resolve(std::string_view filePath) const {
  if (!Routed(filePath)) return {};
  return {url_, true};
}

void RunDaemon() {
  // The event log is the daemon's only output.
  Logger log(STDOUT_FILENO);
  const std::int64_t startTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A record that cannot be written is lost, not fatal: a closed standard output must not end the
  // daemon through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  log.Info("Starting tolv-connect daemon");

  // Configuration.
  auto loaded = LoadConfig();
  if (!loaded)
    exitWithError(log, "Failed to load config. Please run 'tolv-connect config'.",
                  {{"error", loaded.error().message()}});
  const Config cfg = std::move(*loaded);
  if (auto err = ValidateConfig(cfg))
    exitWithError(log, "Invalid config. Please run 'tolv-connect validate'.", {{"error", err->message()}});

  // From here on SIGINT and SIGTERM only cancel ctx. Blocking them now, before any other thread
  // exists, gives every later thread the same mask, so the signals reach nobody but the loop.
  auto signals = platform::SignalCatcher::New({SIGINT, SIGTERM});
  if (!signals)
    exitWithError(log, "Failed to catch shutdown signals", {{"error", signals.error().message()}});
  auto ctx = std::make_shared<platform::CancellationToken>();
  const auto stop = [&] {
    (*signals)->Stop();
    ctx->Cancel();
  };
  Defer stopOnReturn(stop);

  // Watching. Declared after stopOnReturn, so on return the watcher is closed first.
  auto created = platform::Watcher::New();
  if (!created) exitWithError(log, "Failed to create file watcher", {{"error", created.error().message()}});
  std::unique_ptr<platform::Watcher> watcher = std::move(*created);
  std::shared_ptr<platform::dir::Registry> heldDirs = watchDirectories(log, cfg, *watcher);

  // What is owed survives restarts and crashes in the state store. Made once start-up can no longer
  // fail, so no exit leaves its writer running.
  auto ledger = std::make_unique<Ledger>(
      StateStore::Open(std::string(platform::build::kStatePath), log),
      std::vector{platform::path::Clean(cfg.PdfDir), platform::path::Clean(cfg.JsonDir)}, heldDirs, log);

  // The upload side. The debouncer is declared last: its timer thread, which calls the handler,
  // stops before anything the handler refers to goes away.
  platform::WaitGroup wg;
  OutcomeCounts outcomes;
  UploaderTiming timing;
  timing.quiet = kDebounceDelay;
  std::unique_ptr<Uploader> uploader = NewUploader(cfg.QuarantineDir, log, timing, heldDirs);
  const TargetRouter router(cfg);
  auto handler = [&, cfg](const std::string& path) {
    TargetURL target = router.Resolve(path);
    if (!target.routed) {
      log.Debug("Ignoring event for untracked directory", {{"file", path}});
      return;
    }
    wg.Add(1);
    const std::uint64_t ticket = ledger->Begin(path);
    uploader->Upload(
        ctx, path, std::move(target.url), cfg.ApiKey,
        [&wg, &ledger = *ledger, &outcomes, path, ticket](UploadOutcome outcome) {
          ledger.End(path, ticket, outcome);
          outcomes.Count(outcome);
          wg.Done();
        },
        // Small enough to live inside the function object: no copy of the path per file.
        [&ledger = *ledger, ticket](const std::string& file,
                                    const std::optional<platform::FileIdentity>& sent) {
          return ledger.Took(file, ticket, sent);
        });
  };
  std::unique_ptr<Debouncer> debouncer = NewDebouncer(kDebounceDelay, handler, log);

  // What an earlier run left, and what arrived while no daemon watched, is owed from the start.
  // Watching began before the comparison, so nothing falls between the two; the record comes once
  // both are done and every file is accounted for.
  const auto routed = [&router](std::string_view path) { return router.Routed(path); };
  WatchedDirs watched(cfg, routed, *watcher, *ledger, *debouncer, log, heldDirs);
  watched.Resume();
  log.Info("File watcher started, monitoring directories",
           {{"pdf_dir", cfg.PdfDir}, {"json_dir", cfg.JsonDir}});

  // What operators see: the service manager's status and watchdog, and the metrics file.
  Health health(
      platform::SystemServiceNotifier(), std::string(platform::build::kTextfileDir),
      [&] { return GatherHealthFigures(*ledger, *uploader, outcomes, watched); }, log, startTime);
  health.WatchThread("timer", [&](std::function<void()> fn) { debouncer->Post(std::move(fn)); });
  health.WatchThread("upload engine", [&](std::function<void()> fn) { uploader->Post(std::move(fn)); });
  health.WatchThread("back-off timer",
                     [&](std::function<void()> fn) { uploader->PostToSleeps(std::move(fn)); });
  health.WatchThread("state store writer", [&](std::function<void()> fn) { ledger->Post(std::move(fn)); });
  health.Ready(std::chrono::steady_clock::now());
  Defer lastMetrics([&] { health.Finish(); });

  // The loop. A failed watcher ends the daemon at once, without waiting for uploads; they are
  // cancelled all the same before the locals they use go.
  if (runEventLoop(log, *watcher, **signals, watched, health) == LoopEnd::WatcherEnded) {
    stop();
    return;
  }

  log.Info("Shutdown signal received. Gracefully shutting down...");
  health.Stopping();
  stop();
  while (!wg.WaitUntil(health.Due())) health.Tick(std::chrono::steady_clock::now());
  recordWhatIsLeft(log, *ledger);
  log.Info("All uploads finished. Exiting.");
}

}  // namespace tolv::internal
