// The daemon across restarts, crashes, event floods and directories that go away: the built program,
// real directories, real inotify, a real HTTP receiver on loopback and real signals. Every file must
// be delivered, and only a file whose upload was under way at a crash may arrive twice.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

  // Starts the daemon, in front of it the given command (a private mount namespace), and waits
  // until it watches.
  void Start(const std::vector<std::string>& argv = {TOLV_TEST_BINARY, "daemon"}) {
    RunOptions opts;
    opts.cwd = root.str();
    daemon = std::make_unique<Child>(argv, opts);
    ASSERT_TRUE(daemon->WaitForOutContaining("File watcher started", kLong))
        << daemon->Out() << daemon->Err();
  }

  bool WaitForRecord(const std::string& msg, std::size_t count = 1) {
    return daemon->WaitForOut(
        [&](const std::string& out) { return WithMsg(Records(out), msg).size() >= count; }, kLong);
  }

  // Waits for a record about this file, and when given, of this operation.
  bool WaitForFileRecord(const std::string& msg, const std::string& file, const std::string& operation = "") {
    return daemon->WaitForOut(
        [&](const std::string& out) {
          for (const auto& r : WithMsg(Records(out), msg))
            if (r.value("file", "") == file && (operation.empty() || r.value("operation", "") == operation))
              return true;
          return false;
        },
        kLong);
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

  bool Routed(std::string_view file) const { return RoutedAs(file, pdfDir, jsonDir); }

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

// Dates a file 2040-01-01T00:00:00Z, as `touch -d 2040-01-01` would: past 2038-01-19, where a 32-bit
// time_t ends and stat of the file fails with EOVERFLOW.
void DateIn2040(const std::string& path) {
  timespec times[2]{};
  times[0].tv_sec = 2'208'988'800;
  times[1].tv_sec = 2'208'988'800;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

TEST_F(Durability, FilesDatedAfter2038AreDeliveredLiveAndAfterARestart) {
  fs::create_directories(pdfDir);
  fs::create_directories(jsonDir);
  Start();
  // Dated before it settles: the upload opens and reads it.
  const std::string live = pdfDir + "/dated-2040.pdf";
  WriteFile(live, "written while the daemon runs");
  DateIn2040(live);
  // The daemon's own record, not the receiver's count: a stop before it has read the answer cancels
  // the upload, and the file is rightly sent again at the next start.
  ASSERT_TRUE(WaitForFileRecord("Upload finished", live)) << daemon->Out();
  Stop();

  // Arrived while no daemon ran: the comparison with the state at start lists it.
  const std::string meanwhile = jsonDir + "/dated-2040.json";
  WriteFile(meanwhile, R"({"written":"while stopped"})");
  DateIn2040(meanwhile);
  Start();
  ASSERT_TRUE(WaitForDistinct(2)) << daemon->Out();
  const auto records = Stop();
  EXPECT_EQ(Delivered(), (std::map<std::string, int>{{"dated-2040.json", 1}, {"dated-2040.pdf", 1}}));
  std::map<std::string, std::string> contents;
  for (const auto& up : receiver.Uploads()) contents[up.fileName] = up.content;
  EXPECT_EQ(contents["dated-2040.pdf"], "written while the daemon runs");
  EXPECT_EQ(contents["dated-2040.json"], R"({"written":"while stopped"})");
  const auto resumed = WithMsg(records, "Resuming upload of file left from an earlier run");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["file"], meanwhile);
  EXPECT_EQ(IndexOf(records, "Failed to compare directory with the state store"), -1);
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

// A file system holding a watched directory, unmounted and mounted again at once (a USB disk
// replugged, an SD card remounted): the new one has the same device and inode numbers, so only the
// end of the watch says the directory was lost. The daemon runs in a private mount namespace with a
// tmpfs on its PDF directory; the host's mounts are never touched.
TEST_F(Durability, DirectoryOnAFileSystemMountedAgainIsWatchedAgainInTheSameRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::create_directories(pdfDir);
  fs::create_directories(jsonDir);
  Start({"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs tmpfs \"$1\" && shift && exec \"$@\"", "sh", pdfDir, TOLV_TEST_BINARY, "daemon"});
  const std::string pid = std::to_string(daemon->pid());
  // The PDF directory as the daemon sees it, inside its namespace.
  const std::string seen = "/proc/" + pid + "/root" + pdfDir;
  WriteFile(seen + "/before.pdf", "on the first mount");
  ASSERT_TRUE(WaitForFileRecord("Upload finished", pdfDir + "/before.pdf")) << daemon->Out();

  // The new file system gets a file before the daemon can have watched it. Detached, so the unmount
  // never waits for a descriptor the daemon holds for a moment.
  const auto remount =
      RunProcess({"nsenter", "-t", pid, "-m", "sh", "-c",
                  "umount -l \"$1\" && mount -t tmpfs tmpfs \"$1\" && echo meanwhile > \"$1/meanwhile.pdf\"",
                  "sh", pdfDir});
  ASSERT_EQ(remount.exitCode, 0) << remount.out << remount.err;
  ASSERT_TRUE(WaitForRecord("Watching directory again")) << daemon->Out();
  WriteFile(seen + "/after.pdf", "on the second mount");
  ASSERT_TRUE(WaitForFileRecord("Upload finished", pdfDir + "/after.pdf")) << daemon->Out();
  ASSERT_TRUE(WaitForFileRecord("Upload finished", pdfDir + "/meanwhile.pdf")) << daemon->Out();

  const auto records = Stop();
  EXPECT_EQ(Delivered(), Once({"before.pdf", "meanwhile.pdf", "after.pdf"}));
  const auto gone = WithMsg(records, "Watched directory is gone; waiting for it to come back");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(Bare(gone[0]), json({{"level", "ERROR"},
                                 {"msg", "Watched directory is gone; waiting for it to come back"},
                                 {"path", pdfDir}}));
  const auto again = WithMsg(records, "Watching directory again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Bare(again[0]), json({{"level", "INFO"}, {"msg", "Watching directory again"}, {"path", pdfDir}}));
  EXPECT_LT(IndexOf(records, "Watched directory is gone; waiting for it to come back"),
            IndexOf(records, "Watching directory again"));
}

// A touch, a chmod or a backup tool restoring times changes a file's attributes, not its contents: a
// delivered file so changed is not sent again at the next start, nor is one touched while it was
// still owed or while it was being sent, which go once. A later write is sent as always.
TEST_F(Durability, TouchedFilesAreNotSentAgainAtTheNextStart) {
  const auto touch = [](const std::string& file, bool restoreOldTimes) {
    const timespec past[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), restoreOldTimes ? past : nullptr, 0), 0) << file;
  };
  const std::string delivered = pdfDir + "/delivered.pdf";
  const std::string owed = pdfDir + "/owed.pdf";
  const std::string sending = pdfDir + "/sending.pdf";
  Start();
  WriteFile(delivered, "version 1");
  ASSERT_TRUE(WaitForFileRecord("Upload finished", delivered)) << daemon->Out();
  touch(delivered, true);
  ASSERT_TRUE(WaitForFileRecord("File event detected", delivered, "CHMOD")) << daemon->Out();

  // Answers now come late, so the touch of sending.pdf falls while its upload is under way.
  receiver.DelayAnswers(3s);
  WriteFile(owed, "touched in its quiet period");
  touch(owed, false);
  WriteFile(sending, "touched while being sent");
  ASSERT_TRUE(WaitForDistinct(3));
  touch(sending, false);
  ASSERT_TRUE(WaitForFileRecord("File event detected", sending, "CHMOD")) << daemon->Out();
  ASSERT_TRUE(WaitForFileRecord("Upload finished", sending)) << daemon->Out();
  ASSERT_TRUE(WaitForFileRecord("Upload finished", owed)) << daemon->Out();
  auto records = Stop();
  EXPECT_EQ(Delivered(), Once({"delivered.pdf", "owed.pdf", "sending.pdf"}));
  EXPECT_EQ(IndexOf(records, "Uploads left for the next start"), -1);

  // Whatever is resumed is resumed before the start is reported.
  receiver.DelayAnswers(0ms);
  Start();
  const auto started = Records(daemon->Out());
  EXPECT_THAT(WithMsg(started, "Resuming upload of file left from an earlier run"), ::testing::IsEmpty());

  // A write of the same size after the touch is a new version.
  WriteFile(delivered, "version 2");
  ASSERT_TRUE(receiver.WaitForCount(4, kLong));
  records = Stop();
  const auto all = receiver.Uploads();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].fileName, "delivered.pdf");
  EXPECT_EQ(all[3].content, "version 2");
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

// Files owed during an outage are still delivered when the next start finds the store on a file
// system with no room left: the store is read, kept where it is, and written once there is room.
// The daemon runs in a private mount namespace with a small, full tmpfs on the store's directory.
TEST_F(Durability, OwedFilesAreDeliveredWhenTheStoreIsOnAFullDiskAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own for the store needs root";
  receiver.AnswerWith(503);
  Start();
  const auto names = MoveIn(jsonDir, "outage", 3);
  ASSERT_TRUE(WaitForRecord("Upload attempt failed", 3));
  Stop();

  receiver.AnswerWith(200);
  const std::size_t refused = receiver.Count();
  const std::string storeDir = (root / "var/lib/tolv-connect").string();
  const std::string script =
      "cp -a \"$1\" \"$2\" && mount -t tmpfs -o size=256k tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && "
      "{ dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; true; } && shift 2 && exec \"$@\"";
  Start({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", storeDir,
         (root / "store-before").string(), TOLV_TEST_BINARY, "daemon"});
  const Marker marker(pdfDir);
  ASSERT_TRUE(WaitForDistinct(3, refused)) << daemon->Out();
  EXPECT_TRUE(marker.WaitUntilSettled(
      *daemon, [&](std::string_view f) { return Routed(f); }, kLong))
      << daemon->Out();
  EXPECT_EQ(Delivered(refused), Once(names));

  // The store's directory as the daemon sees it, inside its namespace: made room in, the store is
  // written with what the run did.
  const fs::path seen = "/proc/" + std::to_string(daemon->pid()) + "/root" + storeDir;
  fs::remove(seen / "filler");
  ASSERT_TRUE(WaitForRecord("State store can be written again; what was kept in memory is saved in it"))
      << daemon->Out();
  for (const auto& e : fs::directory_iterator(seen))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr("unreadable")));
  // Read from a copy: SQLite resolves the /proc link and would open the host's file under the mount.
  const fs::path copy = root / "store-after";
  fs::create_directories(copy);
  for (const char* name : {"state.db", "state.db-wal"}) fs::copy_file(seen / name, copy / name);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((copy / "state.db").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  std::map<std::string, int> owed;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT name, owed FROM files JOIN dirs ON id = dir WHERE path = ?1",
                               -1, &s, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(s, 1, jsonDir.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW)
    owed[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int(s, 1);
  sqlite3_finalize(s);
  std::map<std::string, int> finished;
  for (const auto& n : names) finished[n] = 0;
  EXPECT_EQ(owed, finished);

  const auto records = Stop();
  const auto kept =
      WithMsg(records, "State store cannot be used; what is owed is kept in memory until it can be written");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["level"], "ERROR");
  EXPECT_EQ(kept[0]["path"], "var/lib/tolv-connect/state.db");
  EXPECT_EQ(IndexOf(records, "State store is unreadable; moved it aside and started a new one"), -1);
  EXPECT_EQ(WithMsg(records, "Resuming upload of file left from an earlier run").size(), 3u);
}

// A task that could not read its file through five attempts and the quarantine copy, because the
// directory was moved away meanwhile, leaves the file owed: it is sent when the directory is back,
// in the same run.
TEST_F(Durability, FileWhoseDirectoryWasAwayThroughAWholeRetryCycleIsSentWhenItIsBack) {
  receiver.AnswerWith(503);
  Start();
  const std::string file = jsonDir + "/a.json";
  WriteFile(file, "{}");
  ASSERT_TRUE(WaitForRecord("Upload attempt failed"));
  fs::rename(jsonDir, jsonDir + ".away");
  receiver.AnswerWith(200);  // too late: every later attempt finds the directory gone
  ASSERT_TRUE(WaitForRecord("Watched directory is gone; waiting for it to come back"));
  ASSERT_TRUE(WaitForRecord("Failed to open source file for quarantine copy")) << daemon->Out();
  const std::size_t before = receiver.Count();
  fs::rename(jsonDir + ".away", jsonDir);
  // The daemon's record, not the receiver's count: the stop below must not cut the answer short.
  ASSERT_TRUE(WaitForFileRecord("Upload finished", file)) << daemon->Out();
  EXPECT_EQ(Delivered(before), (std::map<std::string, int>{{"a.json", 1}}));

  const auto records = Stop();
  const auto resumed = WithMsg(records, "Resuming upload of file left from an earlier run");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["file"], file);
  EXPECT_LT(IndexOf(records, "Watching directory again"),
            IndexOf(records, "Resuming upload of file left from an earlier run"));
  EXPECT_EQ(IndexOf(records, "Uploads left for the next start"), -1);
}

}  // namespace
}  // namespace tolv::testing
