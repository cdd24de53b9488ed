#pragma once

// What the daemon tells operators who never log in, through the two channels a fleet already
// watches: the service manager (readiness, a status line, watchdog pings, the start of a stop) and a
// metrics file for the node exporter's textfile collector. Used by the daemon; the figures, the
// status line and the metrics text are exposed for tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/upload_outcome.h"
#include "internal/watchdog.h"
#include "platform/atomic_replace.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/service_notify.h"

namespace tolv::internal {

class Ledger;
class Uploader;
class WatchedDirs;

// Files given up or delivered since start, by outcome. Count runs where upload tasks end (the engine
// thread) and costs one atomic add; the figures are read on any thread.
class OutcomeCounts {
 public:
  void Count(UploadOutcome outcome);
  std::uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }
  std::uint64_t Quarantined() const { return quarantined_.load(std::memory_order_relaxed); }
  // Given up without a quarantine copy: quarantine off, or the copy failed.
  std::uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> quarantined_{0};
  std::atomic<std::uint64_t> failed_{0};
};

// The daemon's state as operators see it, taken at one moment. Times are seconds since the epoch.
struct HealthFigures {
  struct Dir {
    std::string kind;  // "pdf" or "json"
    std::string path;  // as configured
    bool watched = true;
  };
  std::size_t owed = 0;
  std::int64_t oldestOwed = 0;  // since when the file owed longest is owed; 0 when none is
  std::uint64_t delivered = 0;
  std::uint64_t quarantined = 0;
  std::uint64_t failed = 0;
  std::uint64_t failedAttempts = 0;
  std::int64_t lastDelivery = 0;  // 0: never
  std::vector<Dir> dirs;
};

// Takes the figures from the parts of the daemon that hold them. On the event loop's thread only
// (the watched directories are that thread's).
HealthFigures GatherHealthFigures(Ledger& ledger, const Uploader& uploader, const OutcomeCounts& outcomes,
                                  const WatchedDirs& watched);

// The service manager's status line ("Watching: 3 owed, oldest since 2026-12-15T17:01:00Z; 120
// delivered, 2 quarantined, 0 failed since start; last delivery 2026-12-15T17:03:04Z").
std::string StatusText(const HealthFigures& f);

// The metrics file in the Prometheus text format.
std::string MetricsText(const HealthFigures& f, std::int64_t startTime, std::string_view version,
                        std::string_view arch);

// Keeps the service manager and the metrics file up to date from the daemon's figures. Runs on the
// event loop's thread: the loop calls Tick whenever Due has come, so a loop that hangs also stops the
// watchdog pings. Nothing is enabled, and Due never comes, until Ready. Afterwards, while a service
// manager listens or the metrics directory exists, ticks come every second (more often only for a
// watchdog time-out under 8 s) as long as something is owed or has still to be shown; a quiet daemon
// sleeps until the next watchdog ping or the metrics file's refresh, unless the loop stirs it sooner.
// Without either, the loop only wakes once a minute to look for the metrics directory.
class Health {
 public:
  using Clock = std::chrono::steady_clock;

  // textfileDir: the textfile collector's directory; the metrics file is kept there while it exists.
  // figures: called on each tick. startTime: seconds since the epoch. clock: what the watched threads
  // stamp their answers on, the one Tick's times come from. replaceOps: how the metrics file is put
  // in place.
  Health(std::unique_ptr<platform::ServiceNotifier> notifier, std::string textfileDir,
         std::function<HealthFigures()> figures, platform::Logger& log, std::int64_t startTime,
         platform::Clock& clock = platform::SteadyClock(),
         platform::file::ReplaceOps& replaceOps = platform::file::ReplaceOps::System());

  // A thread whose no-op must run before each watchdog ping. Before Ready.
  void WatchThread(std::string name, ThreadWatchdog::Post post);

  // Both directories are watched: READY=1 with the first status line, and the first metrics file.
  void Ready(Clock::time_point now);
  // A status line that changed (at most once a second), a watchdog ping that is due and earned (see
  // ThreadWatchdog), the metrics file when a figure changed (at most every 5 s) or a minute has passed.
  void Tick(Clock::time_point now);
  // When Tick is next needed; Clock::time_point::max() before Ready.
  Clock::time_point Due() const;
  // The loop took events or looked at the directories: a figure may have changed, so ticks come
  // every second again until it is shown.
  void Stir();
  // A stop signal has come: STOPPING=1, before the wait for running uploads.
  void Stopping();
  // The daemon is about to return: the metrics file one last time.
  void Finish();

 private:
  void sendStatus(const HealthFigures& f, Clock::time_point now);
  void watchdogTick(Clock::time_point now);
  std::string metricsText(const HealthFigures& f) const;
  void writeMetrics(const std::string& text, Clock::time_point now);

  const std::unique_ptr<platform::ServiceNotifier> notifier_;
  const std::string textfileDir_;
  const std::function<HealthFigures()> figures_;
  platform::Logger& log_;
  const std::int64_t startTime_;
  platform::file::ReplaceOps& replaceOps_;
  const Clock::duration tick_;
  std::optional<ThreadWatchdog> watchdog_;

  bool ready_ = false;
  bool quiet_ = false;  // nothing owed, and everything shown as it is
  Clock::time_point lastTick_{};
  std::string status_;  // as last sent
  Clock::time_point statusSent_{};
  bool withheld_ = false;  // a ping is being withheld and the record about it written
  std::string metrics_;    // as last written
  Clock::time_point metricsAt_{};
  bool metricsDir_ = false;     // the directory was there at the last look
  bool metricsFailed_ = false;  // a write failed and was reported
};

}  // namespace tolv::internal
