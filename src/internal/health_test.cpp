#include "internal/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>

#include "platform/build_info.h"
#include "support/fake_clock.h"
#include "support/log_file.h"
#include "support/recording_replace_ops.h"
#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tolv::testing::FakeClock;
using tolv::testing::LogFile;
using tolv::testing::ReadFile;
using tolv::testing::TempDir;
namespace fs = std::filesystem;
using Clock = Health::Clock;

constexpr std::int64_t k1701 = 1797354060;  // 2026-12-15T17:01:00Z
constexpr std::int64_t k1703 = 1797354184;  // 2026-12-15T17:03:04Z

HealthFigures Watching() {
  HealthFigures f;
  f.dirs = {{"pdf", "/home/pi/pdfs/", true}, {"json", "/home/pi/jsons", true}};
  return f;
}

TEST(StatusText, SaysWhatIsOwedSinceWhenWhatWasSettledAndWhichDirectoryIsAwaited) {
  const struct {
    const char* name;
    std::function<void(HealthFigures&)> set;
    const char* text;
  } cases[] = {
      {"a fresh start", [](HealthFigures&) {},
       "Watching: 0 owed; 0 delivered, 0 quarantined, 0 failed since start; last delivery never"},
      {"an outage",
       [](HealthFigures& f) {
         f.owed = 3;
         f.oldestOwed = k1701;
         f.delivered = 120;
         f.quarantined = 2;
         f.lastDelivery = k1703;
       },
       "Watching: 3 owed, oldest since 2026-12-15T17:01:00Z; 120 delivered, 2 quarantined, 0 failed since "
       "start; last delivery 2026-12-15T17:03:04Z"},
      {"files given up",
       [](HealthFigures& f) {
         f.failed = 7;
         f.lastDelivery = k1703;
       },
       "Watching: 0 owed; 0 delivered, 0 quarantined, 7 failed since start; last delivery "
       "2026-12-15T17:03:04Z"},
      {"one directory gone",
       [](HealthFigures& f) {
         f.dirs[1].watched = false;
         f.owed = 1;
         f.oldestOwed = k1701;
       },
       "Waiting for /home/pi/jsons: 1 owed, oldest since 2026-12-15T17:01:00Z; 0 delivered, 0 quarantined, 0 "
       "failed since start; last delivery never"},
      {"both gone",
       [](HealthFigures& f) {
         f.dirs[0].watched = false;
         f.dirs[1].watched = false;
       },
       "Waiting for /home/pi/pdfs/ and /home/pi/jsons: 0 owed; 0 delivered, 0 quarantined, 0 failed since "
       "start; "
       "last delivery never"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthFigures f = Watching();
    c.set(f);
    EXPECT_EQ(StatusText(f), c.text);
  }
}

TEST(MetricsText, EveryFamilyHasItsHelpAndTypeAndLabelValuesAreEscaped) {
  HealthFigures f = Watching();
  f.owed = 3;
  f.oldestOwed = k1701;
  f.delivered = 120;
  f.quarantined = 2;
  f.failed = 1;
  f.failedAttempts = 14;
  f.lastDelivery = k1703;
  f.dirs[1].watched = false;
  EXPECT_EQ(
      MetricsText(f, 1797350000, "1.2 \"rc\\1\"", "arm64"),
      "# HELP tolv_connect_owed_files Files seen changing and not yet delivered or given up.\n"
      "# TYPE tolv_connect_owed_files gauge\n"
      "tolv_connect_owed_files 3\n"
      "# HELP tolv_connect_oldest_owed_timestamp_seconds Since when the file owed longest is owed, in "
      "seconds since the epoch; 0 when none is.\n"
      "# TYPE tolv_connect_oldest_owed_timestamp_seconds gauge\n"
      "tolv_connect_oldest_owed_timestamp_seconds 1797354060\n"
      "# HELP tolv_connect_files_total Files delivered, quarantined after every attempt failed, or given up "
      "without a quarantine copy, since start.\n"
      "# TYPE tolv_connect_files_total counter\n"
      "tolv_connect_files_total{outcome=\"delivered\"} 120\n"
      "tolv_connect_files_total{outcome=\"quarantined\"} 2\n"
      "tolv_connect_files_total{outcome=\"failed\"} 1\n"
      "# HELP tolv_connect_failed_attempts_total Upload attempts that failed, since start.\n"
      "# TYPE tolv_connect_failed_attempts_total counter\n"
      "tolv_connect_failed_attempts_total 14\n"
      "# HELP tolv_connect_last_delivery_timestamp_seconds When the latest file was delivered, in seconds "
      "since the epoch, across restarts; 0 when never.\n"
      "# TYPE tolv_connect_last_delivery_timestamp_seconds gauge\n"
      "tolv_connect_last_delivery_timestamp_seconds 1797354184\n"
      "# HELP tolv_connect_directory_watched 1 while the directory is watched, 0 while it is gone and the "
      "daemon waits for it.\n"
      "# TYPE tolv_connect_directory_watched gauge\n"
      "tolv_connect_directory_watched{dir=\"pdf\"} 1\n"
      "tolv_connect_directory_watched{dir=\"json\"} 0\n"
      "# HELP tolv_connect_start_time_seconds When the daemon started, in seconds since the epoch.\n"
      "# TYPE tolv_connect_start_time_seconds gauge\n"
      "tolv_connect_start_time_seconds 1797350000\n"
      "# HELP tolv_connect_build_info The daemon's version and processor architecture.\n"
      "# TYPE tolv_connect_build_info gauge\n"
      "tolv_connect_build_info{version=\"1.2 \\\"rc\\\\1\\\"\",arch=\"arm64\"} 1\n");
}

TEST(OutcomeCounts, CountsDeliveriesQuarantinesAndFilesGivenUpWithoutACopy) {
  OutcomeCounts counts;
  for (const UploadOutcome o :
       {UploadOutcome::Delivered, UploadOutcome::Delivered, UploadOutcome::Quarantined,
        UploadOutcome::KeptInPlace, UploadOutcome::QuarantineFailed, UploadOutcome::Cancelled,
        UploadOutcome::Abandoned})
    counts.Count(o);
  EXPECT_EQ(counts.Delivered(), 2u);
  EXPECT_EQ(counts.Quarantined(), 1u);
  EXPECT_EQ(counts.Failed(), 2u);
}

// A service manager as the daemon sees it, recording every message.
class FakeNotifier : public platform::ServiceNotifier {
 public:
  FakeNotifier(bool listening, std::chrono::microseconds watchdog, std::vector<std::string>& sent)
      : listening_(listening), watchdog_(watchdog), sent_(sent) {}
  bool Listening() const override { return listening_; }
  std::chrono::microseconds WatchdogTimeout() const override { return watchdog_; }
  void Notify(const std::string& assignments) override { sent_.push_back(assignments); }

 private:
  bool listening_;
  std::chrono::microseconds watchdog_;
  std::vector<std::string>& sent_;
};

class HealthTest : public ::testing::Test {
 protected:
  std::unique_ptr<Health> Make(bool listening, std::chrono::microseconds watchdog = {}) {
    return std::make_unique<Health>(
        std::make_unique<FakeNotifier>(listening, watchdog, sent), textfileDir.string(),
        [this] { return figures; }, log.logger(), 1797350000, clock, replaceOps);
  }

  std::string MetricsFile() { return ReadFile(textfileDir / "tolv-connect.prom"); }
  std::string Expected() {
    return MetricsText(figures, 1797350000, platform::build::kVersion, platform::build::kArch);
  }
  ino_t Inode() {
    struct stat st {};
    return ::stat((textfileDir / "tolv-connect.prom").c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir root;
  fs::path textfileDir = root / "node-exporter";
  HealthFigures figures = Watching();
  std::vector<std::string> sent;
  LogFile log;
  FakeClock clock;  // what the watched threads stamp their answers on
  testing::RecordingReplaceOps replaceOps;
  const Clock::time_point t0 = clock.Now();
};

TEST_F(HealthTest, StatusGoesOutWithReadinessThenOnlyWhenItChangesAndAtMostOnceASecond) {
  auto health = Make(true);
  EXPECT_EQ(health->Due(), Clock::time_point::max());  // nothing until ready
  health->Ready(t0);
  EXPECT_THAT(sent,
              ElementsAre("READY=1\nSTATUS=Watching: 0 owed; 0 delivered, 0 quarantined, 0 failed since "
                          "start; last delivery never"));
  EXPECT_EQ(health->Due(), t0 + 1s);
  sent.clear();

  health->Tick(t0 + 1s);  // nothing changed, nothing owed: quiet until the loop stirs
  EXPECT_EQ(health->Due(), t0 + 60s);
  health->Stir();
  EXPECT_EQ(health->Due(), t0 + 2s);
  figures.owed = 1;
  figures.oldestOwed = k1701;
  health->Tick(t0 + 2s);
  figures.owed = 2;
  health->Tick(t0 + 2500ms);  // changed again, but too soon
  health->Tick(t0 + 3s);
  health->Tick(t0 + 4s);
  health->Stopping();
  EXPECT_THAT(sent, ElementsAre("STATUS=Watching: 1 owed, oldest since 2026-12-15T17:01:00Z; 0 delivered, 0 "
                                "quarantined, 0 failed since start; last delivery never",
                                "STATUS=Watching: 2 owed, oldest since 2026-12-15T17:01:00Z; 0 delivered, 0 "
                                "quarantined, 0 failed since start; last delivery never",
                                "STOPPING=1"));
}

TEST_F(HealthTest, WatchdogPingsOnlyWhileEveryThreadAnswersAndSaysWhichOneDoesNot) {
  // A time-out of 8 s: a tick a second, a ping due every 2 s, the threads asked every 4 s, and an
  // answer counts for 5 s.
  auto health = Make(true, 8s);
  std::deque<std::function<void()>> timer, engine;
  health->WatchThread("timer", [&](std::function<void()> fn) { timer.push_back(std::move(fn)); });
  health->WatchThread("upload engine", [&](std::function<void()> fn) { engine.push_back(std::move(fn)); });
  const auto run = [](std::deque<std::function<void()>>& q) {
    for (; !q.empty(); q.pop_front()) q.front()();
  };
  const auto tick = [&](int s) {
    clock.Advance(t0 + std::chrono::seconds(s) - clock.Now());
    health->Tick(clock.Now());
  };
  health->Ready(t0);
  sent.clear();
  run(timer);
  run(engine);
  for (int s = 1; s <= 3; ++s) tick(s);
  EXPECT_THAT(sent, ElementsAre("WATCHDOG=1"));

  // The engine hangs from here on, its last answer at t0: the ping at 4 s still counts it, and none
  // after. One record names it once its question of 4 s has gone unanswered for longer than an answer
  // counts, and not before: until then it might only be late.
  for (int s = 4; s <= 12; ++s) {
    run(timer);
    tick(s);
    EXPECT_EQ(log.Records().size(), s >= 10 ? 1u : 0u) << s;
  }
  EXPECT_THAT(sent, ElementsAre("WATCHDOG=1", "WATCHDOG=1"));
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "A thread does not answer; withholding the watchdog ping");
  EXPECT_EQ(records[0]["threads"], "upload engine");
  EXPECT_EQ(engine.size(), 1u);  // not given more and more work while it hangs

  // It comes back: the ping goes out at the next tick. A second stall is recorded again.
  run(engine);
  run(timer);
  tick(13);
  EXPECT_THAT(sent, ElementsAre("WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"));
  for (int s = 14; s <= 24; ++s) tick(s);
  records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["threads"], "timer, upload engine");
}

// The daemon's loop on the fake clock under WatchdogSec=30 (a tick a second while a ping is withheld):
// each thread runs what it was handed as soon as its schedule lets it, and Health ticks whenever it is
// due, or as late after that as the test says.
class WatchdogPaceTest : public HealthTest {
 protected:
  static constexpr std::chrono::milliseconds kTimeout = 30s;
  static constexpr std::chrono::milliseconds kTick = 1s;

  // How long after it was handed a no-op a thread gets to it (behind whatever it was handed before);
  // posted counts from the start of the run.
  using Lateness = std::function<Clock::duration(const std::string& thread, Clock::duration posted)>;
  // How long after it was due each tick comes.
  using TickLateness = std::function<Clock::duration()>;

  struct Thread {
    std::string name;
    std::deque<std::pair<Clock::time_point, std::function<void()>>> queue;  // each with when it runs
    Clock::duration lastRan{};                                              // from the start of the run
    int handed = 0;                                                         // no-ops
  };

  // Runs for the time given, from READY. Gives the times of the pings from READY, which comes first
  // (the manager counts from there).
  std::vector<Clock::duration> Run(
      Clock::duration runFor, const Lateness& lateness,
      const TickLateness& tickLateness = [] { return Clock::duration{}; }) {
    const auto start = clock.Now();
    for (auto& t : threads) t = {t.name, {}, {}, 0};
    auto health = Make(true, kTimeout);
    for (auto& t : threads)
      health->WatchThread(t.name, [&t, &lateness, start, this](std::function<void()> fn) {
        auto at = clock.Now() + lateness(t.name, clock.Now() - start);
        if (!t.queue.empty()) at = std::max(at, t.queue.back().first);
        t.queue.emplace_back(at, std::move(fn));
        ++t.handed;
      });
    health->Ready(start);
    std::vector<Clock::duration> pings = {0s};
    sent.clear();
    std::optional<Clock::time_point> tickAt;
    for (;;) {
      if (!tickAt) tickAt = health->Due() + tickLateness();
      auto next = *tickAt;
      for (const auto& t : threads)
        if (!t.queue.empty()) next = std::min(next, t.queue.front().first);
      if (next > start + runFor) break;
      clock.Advance(next - clock.Now());
      const auto now = clock.Now();
      for (auto& t : threads)
        for (; !t.queue.empty() && t.queue.front().first <= now; t.queue.pop_front()) {
          t.queue.front().second();
          t.lastRan = now - start;
        }
      if (now < *tickAt) continue;
      tickAt.reset();
      health->Tick(now);
      for (; !sent.empty(); sent.pop_back())
        if (sent.back() == "WATCHDOG=1") pings.push_back(now - start);
    }
    return pings;
  }

  static Clock::duration LongestGap(const std::vector<Clock::duration>& pings) {
    Clock::duration gap{};
    for (std::size_t i = 1; i < pings.size(); ++i) gap = std::max(gap, pings[i] - pings[i - 1]);
    return gap;
  }

  std::vector<Thread> threads{
      {"timer", {}, {}, 0}, {"upload engine", {}, {}, 0}, {"state store writer", {}, {}, 0}};
};

TEST_F(WatchdogPaceTest, OneAnswerFifteenSecondsLateCostsNoPing) {
  // A store writer in a slow sync on a busy card, once: the first no-op it is handed after a minute
  // runs 14 or 15 s later.
  for (const auto late : {14s, 15s}) {
    SCOPED_TRACE(late.count());
    bool slowed = false;
    const auto pings = Run(180s, [&](const std::string& name, Clock::duration posted) -> Clock::duration {
      if (name != "state store writer" || posted < 60s || slowed) return 0s;
      slowed = true;
      return late;
    });
    ASSERT_TRUE(slowed);
    // While everything answers, a ping every quarter of the time-out.
    EXPECT_EQ(std::count_if(pings.begin(), pings.end(), [](auto p) { return p > 0s && p <= 60s; }), 8);
    // The ping it holds up goes out at the first tick after its answer: far from the time-out, where
    // the first jitter would be a restart. And the pings go on.
    EXPECT_LE(LongestGap(pings), late + kTick);
    EXPECT_GE(pings.back(), 180s - kTimeout / 4);
    // Late, not silent: no record.
    EXPECT_THAT(log.Records(), IsEmpty());
  }
}

TEST_F(WatchdogPaceTest, AThreadSilentForAWholeIntervalGetsNoPing) {
  // The store writer hangs for good with the first no-op it is handed after a minute.
  const auto pings = Run(180s, [&](const std::string& name, Clock::duration posted) -> Clock::duration {
    return name == "state store writer" && posted >= 60s ? 24h : 0s;
  });
  const auto lastRan = threads[2].lastRan;
  ASSERT_GE(lastRan, 40s);
  ASSERT_LT(lastRan, 60s);
  // No ping once its last answer is older than half the time-out and a tick, so the manager restarts
  // the daemon within one and a half time-outs and a tick of the thread's last work.
  ASSERT_FALSE(pings.empty());
  EXPECT_GT(pings.back(), lastRan);
  EXPECT_LE(pings.back(), lastRan + kTimeout / 2 + kTick);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "A thread does not answer; withholding the watchdog ping");
  EXPECT_EQ(records[0]["threads"], "state store writer");
  // It was not handed a no-op at each look while it hung.
  EXPECT_EQ(threads[2].queue.size(), 1u);
}

TEST_F(WatchdogPaceTest, TicksThatComeLateByMillisecondsNeverWithholdAPing) {
  // Each tick comes 1 to 40 ms after it was due, and each thread gets to its no-op 0 to 5 ms after it
  // was handed it: the answer asked for at one ping is older than half the time-out two pings later.
  std::uint32_t seed = 1;
  const auto random = [&](int below) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<std::uint32_t>(below));
  };
  const auto pings = Run(
      600s, [&](const std::string&, Clock::duration) { return std::chrono::milliseconds(random(6)); },
      [&] { return std::chrono::milliseconds(1 + random(40)); });
  EXPECT_GE(pings.back(), 600s - kTimeout / 4 - 40ms);
  EXPECT_LE(LongestGap(pings), kTimeout / 4 + 40ms);
  EXPECT_THAT(log.Records(), IsEmpty());
  // And the threads were asked only at every other ping, which is what lets an idle daemon sleep.
  for (const auto& t : threads) EXPECT_LE(t.handed, 600s / (kTimeout / 2) + 1) << t.name;
}

TEST_F(HealthTest, AShortWatchdogTimeOutMakesTheTicksShorterSoEveryPingIsInTime) {
  auto health = Make(true, 2s);
  health->Ready(t0);
  EXPECT_EQ(health->Due(), t0 + 250ms);
}

TEST_F(HealthTest, MetricsFileIsWrittenAtStartWhenAFigureChangedAtMostEveryFiveSecondsAndAtLeastEveryMinute) {
  fs::create_directories(textfileDir);
  auto health = Make(false);
  health->Ready(t0);
  EXPECT_EQ(MetricsFile(), Expected());
  struct stat st {};
  ASSERT_EQ(::stat((textfileDir / "tolv-connect.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(health->Due(), t0 + 1s);

  figures.delivered = 1;
  health->Tick(t0 + 1s);
  health->Tick(t0 + 4s);
  EXPECT_NE(MetricsFile(), Expected());  // changed, but too soon
  health->Tick(t0 + 5s);
  EXPECT_EQ(MetricsFile(), Expected());

  // Unchanged: left alone until a minute has passed, then written anew (a new file, so its age shows
  // that the daemon is still there).
  const ino_t before = Inode();
  for (int s = 6; s < 65; ++s) health->Tick(t0 + std::chrono::seconds(s));
  EXPECT_EQ(Inode(), before);
  health->Tick(t0 + 65s);
  EXPECT_NE(Inode(), before);

  figures.delivered = 2;
  health->Finish();  // at exit, whatever the time
  EXPECT_EQ(MetricsFile(), Expected());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(textfileDir)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("tolv-connect.prom"));
  EXPECT_THAT(log.Records(), IsEmpty());
}

TEST_F(HealthTest, TheMetricsFileIsRenamedIntoPlaceAndNeverSynced) {
  fs::create_directories(textfileDir);
  auto health = Make(false);
  health->Ready(t0);
  figures.delivered = 1;
  health->Tick(t0 + 5s);
  health->Finish();
  EXPECT_EQ(MetricsFile(), Expected());
  ASSERT_EQ(replaceOps.calls.size(), 3u);
  EXPECT_THAT(replaceOps.calls, Each(StartsWith("rename .tolv-connect.prom.tmp-")));
}

TEST_F(HealthTest, WithoutTheCollectorDirectoryNothingIsWrittenAndItIsLookedForOnceAMinute) {
  auto health = Make(false);
  health->Ready(t0);
  EXPECT_FALSE(fs::exists(textfileDir));
  // Neither a service manager nor a collector: the loop only wakes to look for the directory.
  EXPECT_EQ(health->Due(), t0 + 60s);
  health->Tick(t0 + 30s);
  EXPECT_FALSE(fs::exists(textfileDir));

  fs::create_directories(textfileDir);
  health->Tick(t0 + 60s);
  EXPECT_EQ(MetricsFile(), Expected());
  EXPECT_EQ(health->Due(), t0 + 120s);  // quiet
  health->Stir();
  EXPECT_EQ(health->Due(), t0 + 61s);
  EXPECT_THAT(log.Records(), IsEmpty());
}

TEST_F(HealthTest, AMetricsFileThatCannotBeWrittenIsReportedOnceUntilItCanBeAgain) {
  fs::create_directories(textfileDir / "tolv-connect.prom");  // in the way
  auto health = Make(false);
  health->Ready(t0);
  figures.delivered = 1;
  health->Tick(t0 + 5s);
  figures.delivered = 2;
  health->Tick(t0 + 10s);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "Failed to write the metrics file");
  EXPECT_EQ(records[0]["path"], (textfileDir / "tolv-connect.prom").string());
  EXPECT_EQ(records[0]["error"],
            "rename " + (textfileDir / "tolv-connect.prom").string() + ": is a directory");

  fs::remove(textfileDir / "tolv-connect.prom");
  health->Tick(t0 + 15s);
  EXPECT_EQ(MetricsFile(), Expected());
  EXPECT_EQ(log.Records().size(), 1u);
}

}  // namespace
}  // namespace tolv::internal
