// The daemon across restarts, crashes, event floods and directories that go away: the built program,
// real directories, real inotify, a real HTTP receiver on loopback and real signals. Every file must
// be delivered, and only a file whose upload was under way at a crash may arrive twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/uploader.h"
#include "support/daemon_records.h"
#include "support/marker.h"
#include "support/process.h"
#include "support/scale.h"
#include "support/temp_dir.h"
#include "support/upload_receiver.h"

namespace tolv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kLong = 120s;  // generous: the suite also runs under sanitizers and emulation

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

class Durability : public ::testing::Test {
 protected:
  Durability() {
    pdfDir = (root / "in/pdfs").string();
    jsonDir = (root / "in/jsons").string();
    fs::create_directories(root / "etc");
    json cfg = {{"api_key", "k"},
                {"api_url", receiver.BaseUrl()},
                {"pdf_dir", pdfDir},
                {"json_dir", jsonDir},
                {"quarantine_dir", (root / "quarantine").string()}};
    WriteFile(root / "etc/xb-operation-tolv-connect.json", cfg.dump());
  }

  void Start() {
    RunOptions opts;
    opts.cwd = root.str();
    daemon = std::make_unique<Child>(std::vector<std::string>{TOLV_TEST_BINARY, "daemon"}, opts);
    ASSERT_TRUE(daemon->WaitForOutContaining("File watcher started", kLong)) << daemon->Out();
  }

  bool WaitForRecord(const std::string& msg, std::size_t count = 1) {
    return daemon->WaitForOut(
        [&](const std::string& out) { return WithMsg(Records(out), msg).size() >= count; }, kLong);
  }

  // Ends the daemon with sig and gives its records; SIGTERM must end it cleanly.
  std::vector<json> Stop(int sig = SIGTERM) {
    daemon->Signal(sig);
    auto r = daemon->Wait(kLong);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    if (sig == SIGTERM) {
      EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    }
    return Records(r->out);
  }

  // As the daemon routes: a ".pdf" directly in the PDF directory, a ".json" in the JSON directory.
  bool Routed(std::string_view file) const {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view dir = file.substr(0, slash);
    return (dir == pdfDir && file.ends_with(".pdf")) || (dir == jsonDir && file.ends_with(".json"));
  }

  // Once every upload of the events before the marker has been delivered, SIGTERM and the records.
  // Anything else still under way then is a task that should not exist; it ends at the daemon's exit
  // with "Upload cancelled".
  std::vector<json> StopAfter(const Marker& marker) {
    EXPECT_TRUE(marker.WaitUntilSettled(
        *daemon, [&](std::string_view f) { return Routed(f); }, kLong))
        << daemon->Out();
    auto records = Stop();
    EXPECT_EQ(IndexOf(records, "Upload cancelled"), -1);
    return records;
  }

  // Uploads answered with success, per file name, from the index'th upload on.
  std::map<std::string, int> Delivered(std::size_t from = 0) {
    std::map<std::string, int> counts;
    const auto all = receiver.Uploads();
    for (std::size_t i = from; i < all.size(); ++i) ++counts[all[i].fileName];
    return counts;
  }

  bool WaitForDistinct(std::size_t n, std::size_t from = 0) {
    std::set<std::string> names;
    return receiver.WaitFor(
        [&](const std::vector<ReceivedUpload>& all) {
          for (; from < all.size(); ++from) names.insert(all[from].fileName);
          return names.size() >= n;
        },
        kLong);
  }

  // Writes files staged outside and moved in: one event per file.
  std::vector<std::string> MoveIn(const std::string& dir, const std::string& prefix, int n) {
    const fs::path stage = root / "stage";
    fs::create_directories(stage);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back(prefix + std::to_string(i) + ".json");
      WriteFile(stage / names.back(), names.back());
      fs::rename(stage / names.back(), dir + "/" + names.back());
    }
    return names;
  }

  TempDir root;
  std::string pdfDir, jsonDir;
  UploadReceiver receiver;
  std::unique_ptr<Child> daemon;
};

std::map<std::string, int> Once(const std::vector<std::string>& names) {
  std::map<std::string, int> m;
  for (const auto& n : names) m[n] = 1;
  return m;
}

TEST_F(Durability, SigtermInsideTheQuietPeriodLeavesFilesForTheNextStart) {
  Start();
  const auto names = MoveIn(jsonDir, "early", 5);
  // The signal must come after the daemon has seen the five files (an emulated daemon can be slow to
  // read them) and within their quiet period.
  ASSERT_TRUE(WaitForRecord("File event detected", 5)) << daemon->Out();
  const auto records = Stop();
  EXPECT_EQ(receiver.Count(), 0u);
  const long left = IndexOf(records, "Uploads left for the next start");
  ASSERT_GE(left, 0);
  EXPECT_EQ(records[left]["count"], 5);
  EXPECT_EQ(left + 1, IndexOf(records, "All uploads finished. Exiting."));

  Start();
  const Marker marker(pdfDir);
  ASSERT_TRUE(WaitForDistinct(5));
  const auto second = StopAfter(marker);
  EXPECT_EQ(Delivered(), Once(names));
  std::set<std::string> resumed;
  for (const auto& r : WithMsg(second, "Resuming upload of file left from an earlier run"))
    resumed.insert(r["file"].get<std::string>());
  std::set<std::string> expected;
  for (const auto& n : names) expected.insert(jsonDir + "/" + n);
  EXPECT_EQ(resumed, expected);
  EXPECT_EQ(IndexOf(second, "Uploads left for the next start"), -1);
}

TEST_F(Durability, SigtermDuringAnOutageThenRestartAfterItDeliversEachOnce) {
  receiver.AnswerWith(503);
  Start();
  const auto names = MoveIn(jsonDir, "outage", 3);
  ASSERT_TRUE(WaitForRecord("Upload attempt failed", 3));
  const auto records = Stop();
  EXPECT_EQ(WithMsg(records, "Upload cancelled").size(), 3u);
  EXPECT_EQ(WithMsg(records, "Uploads left for the next start").at(0)["count"], 3);

  receiver.AnswerWith(200);
  const std::size_t refused = receiver.Count();
  Start();
  const Marker marker(pdfDir);
  ASSERT_TRUE(WaitForDistinct(3, refused));
  StopAfter(marker);
  EXPECT_EQ(Delivered(refused), Once(names));
}

TEST_F(Durability, KilledMidBurstThenRestartedDeliversEveryFileDuplicatingOnlyThoseUnderWay) {
  const int n = TestSize(2000, 300);
  Start();
  std::vector<std::string> names;
  std::thread writer([&] { names = MoveIn(jsonDir, "burst", n); });
  writer.join();
  // Kill while about half are delivered and the rest is still in the quiet period or queued.
  ASSERT_TRUE(receiver.WaitForCount(static_cast<std::size_t>(n / 2), kLong));
  const auto killedAt = std::chrono::steady_clock::now();
  Stop(SIGKILL);
  const auto before = receiver.Uploads();
  ASSERT_GT(before.size(), 0u);
  ASSERT_LT(before.size(), static_cast<std::size_t>(n));

  Start();
  const Marker marker(pdfDir);
  ASSERT_TRUE(WaitForDistinct(names.size()));
  StopAfter(marker);
  const auto counts = Delivered();
  ASSERT_EQ(counts.size(), names.size());
  // Only a file whose upload was under way at the kill may come twice: one of the requests in flight
  // (bounded per host), or one whose answer had come but was not yet handed to the store. Those all
  // arrived just before the kill; a file delivered earlier must have been recorded and never sent
  // again. Bookkeeping written once a second, or lost with the process, would fail this.
  const auto window = kSlowBuild ? 500ms : 250ms;
  std::map<std::string, std::chrono::steady_clock::time_point> firstArrival;
  for (const auto& up : before) firstArrival.try_emplace(up.fileName, up.at);
  std::size_t twice = 0;
  for (const auto& [name, c] : counts) {
    EXPECT_LE(c, 2) << name;
    if (c < 2) continue;
    ++twice;
    const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(killedAt - firstArrival.at(name));
    EXPECT_LE(ago, window) << name << " was sent again although it was delivered " << ago.count()
                           << " ms before the kill";
  }
  RecordProperty("sent_twice", static_cast<int>(twice));
}

TEST_F(Durability, FirstStartLeavesWhatIsThereAndTheNextPicksUpWhatArrivedMeanwhile) {
  fs::create_directories(pdfDir);
  fs::create_directories(jsonDir);
  WriteFile(pdfDir + "/old.pdf", "there before the first start");
  WriteFile(pdfDir + "/rewritten.pdf", "there before the first start");
  Start();
  auto records = StopAfter(Marker(pdfDir));
  EXPECT_EQ(receiver.Count(), 0u);
  EXPECT_EQ(IndexOf(records, "Resuming upload of file left from an earlier run"), -1);

  // While no daemon runs: a new file, a rewritten one, and one that is only touched.
  WriteFile(jsonDir + "/new.json", "{}");
  WriteFile(pdfDir + "/rewritten.pdf", "rewritten while stopped");
  ASSERT_EQ(::chmod((pdfDir + "/old.pdf").c_str(), 0600), 0);
  Start();
  const Marker marker(pdfDir);
  ASSERT_TRUE(WaitForDistinct(2));
  records = StopAfter(marker);
  EXPECT_EQ(Delivered(), (std::map<std::string, int>{{"new.json", 1}, {"rewritten.pdf", 1}}));
  EXPECT_EQ(WithMsg(records, "Resuming upload of file left from an earlier run").size(), 2u);

  // Delivered and recorded: a third start sends nothing again.
  Start();
  StopAfter(Marker(pdfDir));
  EXPECT_EQ(receiver.Count(), 2u);
}

TEST_F(Durability, WatchedDirectoryThatGoesAwayIsWatchedAgainWhenItIsBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> away;
    std::function<void(const std::string&)> back;
  };
  const Case cases[] = {
      {"removed and made again", [](const std::string& d) { fs::remove_all(d); },
       [](const std::string& d) { fs::create_directories(d); }},
      {"moved away and back", [](const std::string& d) { fs::rename(d, d + ".away"); },
       [](const std::string& d) {
         WriteFile(d + ".away/written-while-away.json", "{}");
         fs::rename(d + ".away", d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "in");
    fs::remove_all(root / "var");
    const std::size_t from = receiver.Count();
    Start();
    WriteFile(jsonDir + "/before.json", "{}");
    ASSERT_TRUE(WaitForDistinct(1, from));
    c.away(jsonDir);
    ASSERT_TRUE(WaitForRecord("Watched directory is gone; waiting for it to come back"));
    WriteFile(pdfDir + "/meanwhile.pdf", "the other directory stays watched");
    c.back(jsonDir);
    ASSERT_TRUE(WaitForRecord("Watching directory again"));
    WriteFile(jsonDir + "/after.json", "{}");
    const Marker marker(pdfDir);
    const std::size_t expected = std::string(c.name) == "moved away and back" ? 4 : 3;
    ASSERT_TRUE(WaitForDistinct(expected, from)) << daemon->Out();
    const auto records = StopAfter(marker);
    const auto got = Delivered(from);
    EXPECT_EQ(got.at("before.json"), 1);
    EXPECT_EQ(got.at("meanwhile.pdf"), 1);
    EXPECT_EQ(got.at("after.json"), 1);
    EXPECT_EQ(got.size(), expected);

    const auto gone = WithMsg(records, "Watched directory is gone; waiting for it to come back");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["level"], "ERROR");
    EXPECT_EQ(gone[0]["path"], jsonDir);
    const auto again = WithMsg(records, "Watching directory again");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["level"], "INFO");
    EXPECT_EQ(again[0]["path"], jsonDir);
  }
}

TEST_F(Durability, FilesLostToAnEventQueueOverflowAreFoundByARescan) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  limit >> queued;
  if (queued <= 0 || queued > 100000) GTEST_SKIP() << "kernel event queue too large to overflow: " << queued;
  // Overflowing the queue takes thousands of files, too many to upload under emulation.
  if (TestSize(1, 0) == 0) GTEST_SKIP() << "too slow under emulation";
  // A written file costs a create and a write event, so this many overflow the queue.
  const int n = static_cast<int>(queued / 2 + 200);
  Start();
  daemon->Signal(SIGSTOP);
  for (int i = 0; i < n; ++i) WriteFile(jsonDir + "/f" + std::to_string(i) + ".json", std::to_string(i));
  daemon->Signal(SIGCONT);
  // Written once the rescan has handed the files it found to the debouncer, so its event is not lost
  // to the full queue and its timer comes after theirs.
  ASSERT_TRUE(
      daemon->WaitForOutContaining(R"("msg":"Events were lost; rescanned the watched directories")", kLong));
  const Marker marker(pdfDir);
  ASSERT_TRUE(WaitForDistinct(static_cast<std::size_t>(n)))
      << Delivered().size() << " of " << n << " delivered; "
      << WithMsg(Records(daemon->Out()), "Events were lost; rescanned the watched directories").size()
      << " rescans, " << WithMsg(Records(daemon->Out()), "Watcher error").size() << " watcher errors: "
      << WithMsg(Records(daemon->Out()), "Events were lost; rescanned the watched directories").at(0).dump();
  const auto records = StopAfter(marker);
  const auto counts = Delivered();
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(n));
  for (const auto& [name, c] : counts) ASSERT_EQ(c, 1) << name;

  const auto warned = WithMsg(records, "Events were lost; rescanned the watched directories");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_GT(warned[0]["files"].get<int>(), 0);
}

TEST_F(Durability, UnreadableStoreIsMovedAsideAndTheDaemonStartsAnyway) {
  const fs::path store = root / "var/lib/tolv-connect/state.db";
  fs::create_directories(store.parent_path());
  WriteFile(store, std::string(4096, '\x5a'));
  Start();
  WriteFile(pdfDir + "/a.pdf", "x");
  ASSERT_TRUE(WaitForDistinct(1));
  const auto records = Stop();
  const auto moved = WithMsg(records, "State store is unreadable; moved it aside and started a new one");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["level"], "ERROR");
  EXPECT_EQ(moved[0]["path"], "var/lib/tolv-connect/state.db");
  const std::string aside = moved[0]["moved_to"];
  EXPECT_EQ(ReadFile(root / aside), std::string(4096, '\x5a'));
  EXPECT_LT(IndexOf(records, "State store is unreadable; moved it aside and started a new one"),
            IndexOf(records, "File watcher started, monitoring directories"));
}

}  // namespace
}  // namespace tolv::testing
