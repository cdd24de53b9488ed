#include "internal/health.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "internal/ledger.h"
#include "internal/uploader.h"
#include "internal/watched_dirs.h"
#include "platform/atomic_replace.h"
#include "platform/build_info.h"
#include "platform/dir_handle.h"

namespace tolv::internal {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMetricsFile = "tolv-connect.prom";
constexpr auto kStatusEvery = 1s;
constexpr auto kMetricsAtMost = 5s;
// Also the file's own age: a file older than this says that the daemon is gone.
constexpr auto kMetricsAtLeast = 60s;

// RFC 3339 in UTC to the second: "2026-12-15T17:01:00Z".
std::string utcText(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string labelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class MetricsWriter {
 public:
  explicit MetricsWriter(std::string& out) : out_(out) {}
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  template <typename N>
  void Sample(std::string_view name, std::string_view labels, N value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(std::to_string(value)).append("\n");
  }

 private:
  std::string& out_;
};

// Under a watchdog's time-out W a ping is due every W/4; while one is withheld, every tick looks again,
// so a thread that comes back earns its ping within T = W/8 at most, far inside W. An answer counts for
// W/2 + T, so looks that come late by up to T in all never miss the answer asked for at the one before.
std::chrono::steady_clock::duration tickFor(std::chrono::microseconds watchdog) {
  if (watchdog.count() == 0) return 1s;
  return std::min<std::chrono::steady_clock::duration>(1s, watchdog / 8);
}

}  // namespace

void OutcomeCounts::Count(UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::Delivered: delivered_.fetch_add(1, std::memory_order_relaxed); break;
    case UploadOutcome::Quarantined: quarantined_.fetch_add(1, std::memory_order_relaxed); break;
    case UploadOutcome::KeptInPlace:
    case UploadOutcome::QuarantineFailed: failed_.fetch_add(1, std::memory_order_relaxed); break;
    case UploadOutcome::Cancelled:
    case UploadOutcome::Abandoned:
    case UploadOutcome::Withdrawn: break;
  }
}

HealthFigures GatherHealthFigures(Ledger& ledger, const Uploader& uploader, const OutcomeCounts& outcomes,
                                  const WatchedDirs& watched) {
  HealthFigures f;
  const Ledger::Owing owing = ledger.Summary();
  f.owed = owing.files;
  if (owing.oldestSince) {
    // Owed for so long by the steady clock, back from now: a wall clock set meanwhile (a Pi without a
    // battery clock at its first time sync) does not make the file look older or newer than it is.
    // Taken whole before rounding, so the same file gives the same second at every tick.
    const auto owedFor = std::chrono::steady_clock::now() - *owing.oldestSince;
    const auto since = std::chrono::system_clock::now().time_since_epoch() -
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(owedFor);
    f.oldestOwed = std::chrono::floor<std::chrono::seconds>(since).count();
  }
  f.delivered = outcomes.Delivered();
  f.quarantined = outcomes.Quarantined();
  f.failed = outcomes.Failed();
  f.failedAttempts = uploader.FailedAttempts();
  f.lastDelivery = ledger.LastDelivery();
  for (const auto& d : watched.States()) f.dirs.push_back({d.kind, d.configured, d.watching});
  return f;
}

std::string StatusText(const HealthFigures& f) {
  std::string gone;
  for (const auto& d : f.dirs) {
    if (d.watched) continue;
    gone += gone.empty() ? "Waiting for " : " and ";
    gone += d.path;
  }
  std::string s = gone.empty() ? "Watching" : gone;
  s += ": " + std::to_string(f.owed) + " owed";
  if (f.owed > 0) s += ", oldest since " + utcText(f.oldestOwed);
  s += "; " + std::to_string(f.delivered) + " delivered, " + std::to_string(f.quarantined) +
       " quarantined, " + std::to_string(f.failed) + " failed since start; last delivery ";
  s += f.lastDelivery != 0 ? utcText(f.lastDelivery) : "never";
  return s;
}

std::string MetricsText(const HealthFigures& f, std::int64_t startTime, std::string_view version,
                        std::string_view arch) {
  std::string out;
  MetricsWriter m(out);
  m.Family("tolv_connect_owed_files", "gauge", "Files seen changing and not yet delivered or given up.");
  m.Sample("tolv_connect_owed_files", "", f.owed);
  m.Family("tolv_connect_oldest_owed_timestamp_seconds", "gauge",
           "Since when the file owed longest is owed, in seconds since the epoch; 0 when none is.");
  m.Sample("tolv_connect_oldest_owed_timestamp_seconds", "", f.oldestOwed);
  m.Family("tolv_connect_files_total", "counter",
           "Files delivered, quarantined after every attempt failed, or given up without a quarantine copy, "
           "since start.");
  m.Sample("tolv_connect_files_total", "outcome=\"delivered\"", f.delivered);
  m.Sample("tolv_connect_files_total", "outcome=\"quarantined\"", f.quarantined);
  m.Sample("tolv_connect_files_total", "outcome=\"failed\"", f.failed);
  m.Family("tolv_connect_failed_attempts_total", "counter", "Upload attempts that failed, since start.");
  m.Sample("tolv_connect_failed_attempts_total", "", f.failedAttempts);
  m.Family("tolv_connect_last_delivery_timestamp_seconds", "gauge",
           "When the latest file was delivered, in seconds since the epoch, across restarts; 0 when never.");
  m.Sample("tolv_connect_last_delivery_timestamp_seconds", "", f.lastDelivery);
  m.Family("tolv_connect_directory_watched", "gauge",
           "1 while the directory is watched, 0 while it is gone and the daemon waits for it.");
  for (const auto& d : f.dirs)
    m.Sample("tolv_connect_directory_watched", "dir=\"" + labelValue(d.kind) + "\"", d.watched ? 1 : 0);
  m.Family("tolv_connect_start_time_seconds", "gauge",
           "When the daemon started, in seconds since the epoch.");
  m.Sample("tolv_connect_start_time_seconds", "", startTime);
  m.Family("tolv_connect_build_info", "gauge", "The daemon's version and processor architecture.");
  m.Sample("tolv_connect_build_info",
           "version=\"" + labelValue(version) + "\",arch=\"" + labelValue(arch) + "\"", 1);
  return out;
}

Health::Health(std::unique_ptr<platform::ServiceNotifier> notifier, std::string textfileDir,
               std::function<HealthFigures()> figures, platform::Logger& log, std::int64_t startTime,
               platform::Clock& clock, platform::file::ReplaceOps& replaceOps)
    : notifier_(std::move(notifier)),
      textfileDir_(std::move(textfileDir)),
      figures_(std::move(figures)),
      log_(log),
      startTime_(startTime),
      replaceOps_(replaceOps),
      tick_(tickFor(notifier_->WatchdogTimeout())) {
  if (const auto timeout = notifier_->WatchdogTimeout(); timeout.count() > 0)
    watchdog_.emplace(timeout, tick_, clock);
}

void Health::WatchThread(std::string name, ThreadWatchdog::Post post) {
  if (watchdog_) watchdog_->Watch(std::move(name), std::move(post));
}

Health::Clock::time_point Health::Due() const {
  if (!ready_) return Clock::time_point::max();
  // The file's refresh, and the look for its directory.
  Clock::time_point due = metricsAt_ + kMetricsAtLeast;
  // A ping when it is due, even right after another tick (the metrics file's refresh must not put it
  // off by a tick); a ping withheld is looked at each tick after that, not in a busy loop.
  if (watchdog_) due = std::min(due, watchdog_->Due() > lastTick_ ? watchdog_->Due() : lastTick_ + tick_);
  if (!quiet_ && (notifier_->Listening() || metricsDir_)) due = std::min(due, lastTick_ + tick_);
  return due;
}

void Health::Ready(Clock::time_point now) {
  ready_ = true;
  lastTick_ = now;
  const HealthFigures f = figures_();
  status_ = StatusText(f);
  statusSent_ = now;
  notifier_->Notify("READY=1\nSTATUS=" + status_);
  if (watchdog_) watchdog_->Start(now);
  writeMetrics(metricsText(f), now);
}

void Health::Tick(Clock::time_point now) {
  lastTick_ = now;
  if (watchdog_) watchdogTick(now);
  const HealthFigures f = figures_();
  std::string text = metricsText(f);
  if (notifier_->Listening() && now >= statusSent_ + kStatusEvery) sendStatus(f, now);
  if (now >= metricsAt_ + kMetricsAtLeast ||
      (metricsDir_ && now >= metricsAt_ + kMetricsAtMost && text != metrics_))
    writeMetrics(text, now);
  // With nothing owed no upload runs, so only the loop itself can change a figure, and it stirs.
  quiet_ = f.owed == 0 && (!notifier_->Listening() || status_ == StatusText(f)) &&
           (!metricsDir_ || metrics_ == text);
}

void Health::Stir() {
  quiet_ = false;
}

void Health::sendStatus(const HealthFigures& f, Clock::time_point now) {
  std::string status = StatusText(f);
  if (status == status_) return;
  status_ = std::move(status);
  statusSent_ = now;
  notifier_->Notify("STATUS=" + status_);
}

void Health::watchdogTick(Clock::time_point now) {
  if (watchdog_->PingNow(now)) {
    notifier_->Notify("WATCHDOG=1");
    withheld_ = false;
    return;
  }
  if (withheld_ || now < watchdog_->Due()) return;
  // A ping is withheld: once a thread has left its no-op unrun for longer than an answer counts, say
  // which, while this one still can. One that is only late gets its ping without a word.
  const auto silent = watchdog_->Silent(now);
  if (silent.empty()) return;
  std::string names;
  for (const auto& n : silent) names += (names.empty() ? "" : ", ") + n;
  log_.Error("A thread does not answer; withholding the watchdog ping", {{"threads", names}});
  withheld_ = true;
}

void Health::Stopping() {
  notifier_->Notify("STOPPING=1");
}

void Health::Finish() {
  if (ready_) writeMetrics(metricsText(figures_()), Clock::now());
}

std::string Health::metricsText(const HealthFigures& f) const {
  return MetricsText(f, startTime_, platform::build::kVersion, platform::build::kArch);
}

void Health::writeMetrics(const std::string& text, Clock::time_point now) {
  metricsAt_ = now;
  const std::string shown = textfileDir_ + "/" + std::string(kMetricsFile);
  auto dir = platform::dir::OpenDir(textfileDir_);
  if (!dir) {
    // No directory at all means no collector on this machine: nothing to report. One that is there
    // but cannot be used is reported.
    metricsDir_ = ::access(textfileDir_.c_str(), F_OK) == 0 || errno != ENOENT;
    if (metricsDir_ && !metricsFailed_) {
      log_.Error("Failed to write the metrics file", {{"path", shown}, {"error", dir.error().message()}});
      metricsFailed_ = true;
    }
    return;
  }
  metricsDir_ = true;
  if (auto err = platform::file::ReplaceContentAt(dir->fd.get(), std::string(kMetricsFile), shown, text, 0644,
                                                  replaceOps_)) {
    if (!metricsFailed_)
      log_.Error("Failed to write the metrics file", {{"path", shown}, {"error", err->message()}});
    metricsFailed_ = true;
    return;
  }
  metricsFailed_ = false;
  metrics_ = text;
}

}  // namespace tolv::internal
