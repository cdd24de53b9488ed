// The daemon end to end: the built program, real directories, real inotify, a real HTTP receiver on
// loopback and real signals.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/daemon_records.h"
#include "support/loopback_listener.h"
#include "support/marker.h"
#include "support/process.h"
#include "support/scale.h"
#include "support/temp_dir.h"
#include "support/upload_receiver.h"

namespace tolv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// A limit, not a delay: the waits that take it return as soon as their condition holds, so raising
// it only makes a failing test slower to report.
constexpr auto kLong = 60s;  // generous: the suite also runs under sanitizers
constexpr char kApiKey[] = "demo-key-123";

// The stream closes on return, so each call hands its data to the kernel before the caller goes
// on. Append mode creates a missing file but does not truncate an existing one, so only the first
// call for a path causes a CREATE event.
void AppendTo(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << data;
}

// Gives each test its own directory tree, HTTP receiver and daemon process. A test prepares files
// or the receiver's answers, starts the daemon, changes the watched directories, then stops the
// daemon and checks its log records against what the receiver got. Waiting goes by log records,
// receiver counts or a marker rather than by fixed sleeps.
class Daemon : public ::testing::Test {
 protected:
  Daemon() {
    pdfDir = (root / "in/pdfs").string();
    jsonDir = (root / "in/jsons").string();
    quarantineDir = (root / "quarantine").string();
    // Only the configuration's directory is made here. Tests write into the watched directories
    // right after Start(), so the daemon has to have created them by the time it logs that it
    // watches.
    fs::create_directories(root / "etc");
  }

  // The two watched directories are parameters so that a test can spell them differently from the
  // members, with trailing slashes for instance, while its expectations still use the clean member
  // paths.
  void WriteConfig(const std::string& pdf, const std::string& jsn) {
    json cfg = {{"api_key", kApiKey},
                {"api_url", receiver.BaseUrl()},
                {"pdf_dir", pdf},
                {"json_dir", jsn},
                {"quarantine_dir", quarantineDir}};
    // The daemon finds this file relative to its working directory, which is why
    // StartAsConfigured() runs it in root.
    WriteFile(root / "etc/xb-operation-tolv-connect.json", cfg.dump(2));
  }

  // Starts the daemon with the default configuration and waits until it watches.
  void Start() {
    WriteConfig(pdfDir, jsonDir);
    StartAsConfigured();
  }

  // Leaves the configuration alone, for tests that wrote their own. It has to return void, because
  // ASSERT_TRUE leaves the function with a plain return.
  void StartAsConfigured() {
    RunOptions opts;
    opts.cwd = root.str();
    daemon = std::make_unique<Child>(std::vector<std::string>{TOLV_TEST_BINARY, "daemon"}, opts);
    // Changes made before this record could happen before the directories are watched and so raise
    // no event; hence tests touch the directories only after it, unless they want files that were
    // there first.
    ASSERT_TRUE(daemon->WaitForOutContaining("File watcher started", kLong))
        << daemon->Out() << daemon->Err();
  }

  // Counts matching records in the whole output so far, so a record logged before the call counts
  // too. An empty file matches records of any file, also those that have no file field. The result
  // is false if fewer than count have appeared in time.
  bool WaitForRecord(const std::string& msg, const std::string& file = "", std::size_t count = 1) {
    return daemon->WaitForOut(
        [&](const std::string& out) {
          std::size_t n = 0;
          // The default value in the lookup matters: records without a file field, such as the
          // shutdown ones, would otherwise make the comparison fail with an exception.
          for (const auto& r : Records(out))
            if (r["msg"] == msg && (file.empty() || r.value("file", "") == file)) ++n;
          return n >= count;
        },
        kLong);
  }

  // Stops the daemon with SIGTERM and returns everything it logged.
  std::vector<json> Stop() {
    daemon->Signal(SIGTERM);
    auto r = daemon->Wait(kLong);
    EXPECT_TRUE(r.has_value());
    // Without an exit there is no output to parse. The failure is already recorded, and callers
    // that use at() on the empty list throw instead of reading out of bounds.
    if (!r) return {};
    // A shutdown that cancels uploads still counts as a normal end, so status 0 is expected here
    // in either case.
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    EXPECT_EQ(r->err, "");
    return Records(r->out);
  }

  bool Routed(std::string_view file) const { return RoutedAs(file, pdfDir, jsonDir); }

  // Once every upload of the events before the marker has been delivered, SIGTERM and the records.
  // Anything else still under way then is a task that should not exist; it ends at the daemon's exit
  // with "Upload cancelled".
  std::vector<json> StopAfter(const Marker& marker) {
    // Without this wait SIGTERM could cut off a legitimate upload, and the check for cancelled
    // uploads below would blame a task that was meant to exist.
    EXPECT_TRUE(marker.WaitUntilSettled(
        *daemon, [&](std::string_view f) { return Routed(f); }, kLong))
        << daemon->Out();
    auto records = Stop();
    EXPECT_EQ(IndexOf(records, "Upload cancelled"), -1);
    return records;
  }

  // Counts requests, not files: a retry or a second upload of the same name raises its number,
  // which is how the tests notice duplicates. The key is the bare file name, so tests must not use
  // one name in both directories.
  std::map<std::string, int> UploadCounts() {
    std::map<std::string, int> counts;
    for (const auto& up : receiver.Uploads()) ++counts[up.fileName];
    return counts;
  }

  TempDir root;
  std::string pdfDir, jsonDir, quarantineDir;
  UploadReceiver receiver;
  // Declared last and therefore destroyed first, so when a test ends early the child object goes
  // before the receiver it talks to and the directory it runs in.
  std::unique_ptr<Child> daemon;
};

TEST_F(Daemon, FileWrittenInBurstsIsUploadedOnceAfterItsLastWrite) {
  Start();
  const std::string file = pdfDir + "/report.pdf";
  std::string content;
  for (int i = 0; i < 4; ++i) {
    const std::string chunk = "part " + std::to_string(i) + "\n";
    AppendTo(file, chunk);
    content += chunk;
    // Shorter than the 2 s a file needs to settle, so each new chunk arrives while the timer of
    // the previous one is still running and has to restart it.
    std::this_thread::sleep_for(500ms);
  }
  // Takes off the sleep that followed the last chunk. A sleep may run over, which puts this moment
  // slightly after the real write, never before it; the measured gap can only come out too short.
  const auto lastWrite = std::chrono::steady_clock::now() - 500ms;
  // Created after the last write, so that its event comes behind all events of the report and a
  // late second upload would be caught before the daemon is stopped.
  const Marker marker(pdfDir);
  ASSERT_TRUE(receiver.WaitForCount(1, kLong));
  ASSERT_TRUE(WaitForRecord("Upload finished", file));
  const auto records = StopAfter(marker);

  const auto uploads = receiver.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target, "/api");
  EXPECT_EQ(uploads[0].authorization, std::string("Bearer ") + kApiKey);
  EXPECT_EQ(uploads[0].fileName, "report.pdf");
  EXPECT_EQ(uploads[0].content, content);
  // The settle time is 2 s; the 100 ms of slack absorb a sleep that ran over.
  EXPECT_GE(uploads[0].at - lastWrite, 1900ms);

  EXPECT_EQ(Bare(records.at(0)), json({{"level", "INFO"}, {"msg", "Starting tolv-connect daemon"}}));
  EXPECT_EQ(Bare(records.at(1)), json({{"level", "INFO"},
                                       {"msg", "File watcher started, monitoring directories"},
                                       {"pdf_dir", pdfDir},
                                       {"json_dir", jsonDir}}));
  const auto events = OfFile(WithMsg(records, "File event detected"), file);
  // One CREATE from the first append and at least one WRITE from each of the four, 1 + 4 = 5.
  // There may be more, so only a lower bound is checked.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(
      Bare(events[0]),
      json({{"level", "INFO"}, {"msg", "File event detected"}, {"file", file}, {"operation", "CREATE"}}));
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i]["operation"], "WRITE");
  const auto triggered = OfFile(WithMsg(records, "Debouncer: event triggered"), file);
  // The time cannot be known beforehand, so it is copied from the record itself. ElementsAre also
  // demands that there is exactly one such record: four bursts, one trigger.
  EXPECT_THAT(triggered, ElementsAre(json::object({{"time", triggered.at(0)["time"]},
                                                   {"level", "INFO"},
                                                   {"msg", "Debouncer: event triggered"},
                                                   {"file", file}})));
  const long sent = IndexOf(records, "File sent successfully");
  ASSERT_GE(sent, 0);
  EXPECT_EQ(Bare(records[sent]), json({{"level", "INFO"},
                                       {"msg", "File sent successfully"},
                                       {"file", "report.pdf"},
                                       {"http_status", 200}}));
  // The two records must be neighbours: the first names the bare file and the HTTP status, the
  // second the full path and the final state.
  EXPECT_EQ(Bare(records[sent + 1]),
            json({{"level", "INFO"}, {"msg", "Upload finished"}, {"file", file}, {"status", "uploaded"}}));
}

TEST_F(Daemon, InterleavedFilesInBothDirectoriesAreEachUploadedWhole) {
  Start();
  const std::string pdf = pdfDir + "/a.pdf";
  const std::string jsn = jsonDir + "/b.json";
  for (int i = 0; i < 3; ++i) {
    AppendTo(pdf, "pdf" + std::to_string(i));
    AppendTo(jsn, "json" + std::to_string(i));
    std::this_thread::sleep_for(300ms);
  }
  const Marker marker(pdfDir);
  ASSERT_TRUE(receiver.WaitForCount(2, kLong));
  StopAfter(marker);
  std::map<std::string, std::string> got;
  // Appending rather than assigning makes a repeated upload visible: a.pdf sent twice would give
  // its content twice and fail the comparison, as would parts sent separately in the wrong order.
  for (const auto& up : receiver.Uploads()) got[up.fileName] += up.content;
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{{"a.pdf", "pdf0pdf1pdf2"}, {"b.json", "json0json1json2"}}));
}

TEST_F(Daemon, FilesMovedInOrRenamedIntoPlaceAreUploaded) {
  Start();
  WriteFile(root / "outside.pdf", "moved in");
  fs::rename(root / "outside.pdf", pdfDir + "/moved.pdf");
  WriteFile(jsonDir + "/report.tmp", "{\"done\":true}");
  // The finished name appears through a rename inside the watched directory, with no write under
  // that name. The daemon has to take the CREATE of the new name as reason enough to upload.
  fs::rename(jsonDir + "/report.tmp", jsonDir + "/report.json");
  const Marker marker(pdfDir);
  ASSERT_TRUE(receiver.WaitForCount(2, kLong));
  const auto records = StopAfter(marker);
  EXPECT_EQ(UploadCounts(), (std::map<std::string, int>{{"moved.pdf", 1}, {"report.json", 1}}));

  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& r : WithMsg(records, "File event detected"))
    events.emplace_back(r["file"], r["operation"]);
  // A superset, because writing report.tmp and placing the marker cause events of their own. A
  // rename within the directory shows up as RENAME for the old name and CREATE for the new one.
  EXPECT_THAT(events, ::testing::IsSupersetOf({std::pair{pdfDir + "/moved.pdf", std::string("CREATE")},
                                               std::pair{jsonDir + "/report.tmp", std::string("RENAME")},
                                               std::pair{jsonDir + "/report.json", std::string("CREATE")}}));
}

TEST_F(Daemon, IgnoresWhatIsNotANewFileOfItsDirectory) {
  // Made before the start, unlike in most tests, so that the files in them are already there when
  // watching begins and raise no CREATE event.
  fs::create_directories(pdfDir + "/sub");
  fs::create_directories(jsonDir);
  WriteFile(pdfDir + "/before.pdf", "already here");
  WriteFile(jsonDir + "/before.json", "{}");
  Start();

  ASSERT_EQ(::chmod((pdfDir + "/before.pdf").c_str(), 0600), 0);  // touch: attribute change only
  ASSERT_EQ(::chmod(jsonDir.c_str(), 0700), 0);                   // the directory's own event
  WriteFile(pdfDir + "/notes.txt", "wrong extension");
  WriteFile(jsonDir + "/report.pdf", "wrong directory");
  WriteFile(pdfDir + "/sub/deep.pdf", "subdirectory");
  // Written last, its timer fires last: a marker that is uploaded (see support/marker.h).
  WriteFile(pdfDir + "/sentinel.pdf", "last");
  ASSERT_TRUE(WaitForRecord("Upload finished", pdfDir + "/sentinel.pdf"));
  const auto records = Stop();
  EXPECT_EQ(IndexOf(records, "Upload cancelled"), -1);

  EXPECT_EQ(UploadCounts(), (std::map<std::string, int>{{"sentinel.pdf", 1}}));
  std::map<std::string, std::string> ops;
  // Joining the operations into one string checks their number as well as their kind: a second
  // CHMOD would give "CHMOD;CHMOD;".
  for (const auto& r : WithMsg(records, "File event detected"))
    ops[r["file"]] += std::string(r["operation"]) + ";";
  EXPECT_EQ(ops[pdfDir + "/before.pdf"], "CHMOD;");
  EXPECT_EQ(ops[jsonDir], "CHMOD;");
  // An inotify watch does not reach into subdirectories, so the file in sub leaves no event at
  // all. count() is used because operator[] would insert the missing key.
  EXPECT_EQ(ops.count(pdfDir + "/sub/deep.pdf"), 0u);
  EXPECT_EQ(ops.count(jsonDir + "/before.json"), 0u);
  // The debouncer dropped the attribute changes; the other ignored files settled but were not routed.
  std::vector<std::string> triggered;
  for (const auto& r : WithMsg(records, "Debouncer: event triggered")) triggered.push_back(r["file"]);
  // The order in which the timers fired is not under test. Sorted by full path, the json directory
  // comes before the pdf one.
  std::sort(triggered.begin(), triggered.end());
  EXPECT_THAT(triggered,
              ElementsAre(jsonDir + "/report.pdf", pdfDir + "/notes.txt", pdfDir + "/sentinel.pdf"));
}

TEST_F(Daemon, DirectoryConfiguredWithTrailingSlashIsLoggedAsWrittenAndEventsUseCleanPaths) {
  // The configured spelling is kept for the start record only. Joining it to a file name unchanged
  // would give paths with doubled slashes, which would not match the paths expected below.
  WriteConfig(pdfDir + "/", jsonDir + "//");
  StartAsConfigured();
  WriteFile(pdfDir + "/x.pdf", "x");
  ASSERT_TRUE(WaitForRecord("Upload finished"));
  const auto records = Stop();
  EXPECT_EQ(records.at(1)["pdf_dir"], pdfDir + "/");
  EXPECT_EQ(records.at(1)["json_dir"], jsonDir + "//");
  EXPECT_EQ(WithMsg(records, "File event detected").at(0)["file"], pdfDir + "/x.pdf");
  EXPECT_EQ(WithMsg(records, "Upload finished").at(0)["file"], pdfDir + "/x.pdf");
}

TEST_F(Daemon, SigtermWithNoUploadRunningEndsAtOnce) {
  Start();
  const auto records = Stop();
  // Start, watching, shutdown, finished: the exact count rules out any extra record, such as a
  // cancelled upload, when there was nothing to do.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Bare(records[2]),
            json({{"level", "INFO"}, {"msg", "Shutdown signal received. Gracefully shutting down..."}}));
  EXPECT_EQ(Bare(records[3]), json({{"level", "INFO"}, {"msg", "All uploads finished. Exiting."}}));
}

TEST_F(Daemon, SigtermDuringBackOffWaitsForTheTaskToEndCancelled) {
  receiver.AnswerWith(500);
  Start();
  const std::string file = pdfDir + "/refused.pdf";
  WriteFile(file, "x");
  // The sleep after the second failure lasts 2 s.
  ASSERT_TRUE(WaitForRecord("Upload attempt failed", file, 2));
  const auto signalled = std::chrono::steady_clock::now();
  const auto records = Stop();
  // The signal arrives near the start of the 2 s sleep, and the task notices the cancellation only
  // when that sleep is over. Asking for 1 s leaves room for the time between the logged failure
  // and the signal.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1s);

  const long shutdown = IndexOf(records, "Shutdown signal received. Gracefully shutting down...");
  const long cancelled = IndexOf(records, "Upload cancelled");
  const long finished = IndexOf(records, "All uploads finished. Exiting.");
  ASSERT_GE(shutdown, 0);
  ASSERT_GT(cancelled, shutdown);
  // The closing record has to be the very last one; anything logged after it would mean that a
  // task outlived the wait for it.
  ASSERT_EQ(finished, static_cast<long>(records.size()) - 1);
  EXPECT_GT(finished, cancelled);
  EXPECT_EQ(Bare(records[cancelled]), json({{"level", "INFO"},
                                            {"msg", "Upload cancelled"},
                                            {"file", file},
                                            {"reason", "context canceled"},
                                            {"status", "cancelled"}}));
  // Still the two attempts from before the signal: after the sleep the task ends instead of trying
  // a third time.
  EXPECT_EQ(receiver.Count(), 2u);
  EXPECT_EQ(IndexOf(records, "File event detected", file), IndexOf(records, "File event detected"));
  for (long i = shutdown; i < static_cast<long>(records.size()); ++i)
    EXPECT_NE(records[i]["msg"], "File event detected");
}

TEST_F(Daemon, SecondSigintDuringTheShutdownWaitEndsTheProcessAtOnce) {
  receiver.AnswerWith(503);
  Start();
  WriteFile(jsonDir + "/slow.json", "{}");
  // The sleep after the third failure lasts 4 s: time enough for both signals.
  ASSERT_TRUE(WaitForRecord("Upload attempt failed", "", 3));
  daemon->Signal(SIGINT);
  // The first signal must have been taken before the second is sent. Two pending SIGINTs merge
  // into one, and the process would then just go on with its graceful shutdown.
  ASSERT_TRUE(WaitForRecord("Shutdown signal received. Gracefully shutting down..."));
  // The record precedes the end of catching by a moment.
  ASSERT_TRUE(daemon->WaitForUnblocked(SIGINT, kLong));
  daemon->Signal(SIGINT);
  auto r = daemon->Wait(kLong);
  ASSERT_TRUE(r.has_value());
  // Ended by the signal itself, not by an exit status: after the first SIGINT the daemon no longer
  // catches it and the default action applies.
  EXPECT_EQ(r->termSignal, SIGINT);
  EXPECT_EQ(IndexOf(Records(r->out), "All uploads finished. Exiting."), -1);
  EXPECT_EQ(IndexOf(Records(r->out), "Upload cancelled"), -1);
}

TEST_F(Daemon, MissingConfigurationGivesTwoRecordsAndStatus1) {
  RunOptions opts;
  opts.cwd = root.str();
  // Run to its end rather than started with Start(), which would wait for a watching record that
  // never comes here. The relative path in the expected error shows that the configuration is
  // looked up from the working directory.
  const ProcessResult r = RunProcess({TOLV_TEST_BINARY, "daemon"}, opts, kLong);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  const auto records = Records(r.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Bare(records[0]), json({{"level", "INFO"}, {"msg", "Starting tolv-connect daemon"}}));
  EXPECT_EQ(Bare(records[1]),
            json({{"level", "ERROR"},
                  {"msg", "Failed to load config. Please run 'tolv-connect config'."},
                  {"error", "open etc/xb-operation-tolv-connect.json: no such file or directory"}}));
}

TEST_F(Daemon, ClosedStandardOutputLosesRecordsButDoesNotEndTheDaemon) {
  int fds[2];
  // Close-on-exec drops both pipe ends from the new program. The duplicate that becomes its
  // standard output stays open, because dup2 clears that flag on the copy.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // every record now fails with EPIPE
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child restores the default action for SIGPIPE because an ignored signal stays ignored
  // across exec; the test would then pass even if the daemon did nothing about SIGPIPE itself.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(fds[1], STDOUT_FILENO);
    // root has no configuration, which makes the daemon end by itself. The codes 126 and 127 keep
    // a failed chdir or exec apart from the status 1 expected of the daemon.
    if (::chdir(root.str().c_str()) != 0) _exit(126);
    ::execl(TOLV_TEST_BINARY, TOLV_TEST_BINARY, "daemon", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Without a configuration the daemon ends with status 1, not by SIGPIPE at its first record.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Daemon, InvalidConfigurationGivesItsRecordAndStatus1) {
  WriteFile(
      root / "etc/xb-operation-tolv-connect.json",
      json({{"api_key", " "}, {"api_url", "http://127.0.0.1:1"}, {"pdf_dir", pdfDir}, {"json_dir", pdfDir}})
          .dump());
  RunOptions opts;
  opts.cwd = root.str();
  const ProcessResult r = RunProcess({TOLV_TEST_BINARY, "daemon"}, opts, kLong);
  EXPECT_EQ(r.exitCode, 1);
  const auto records = Records(r.out);
  ASSERT_EQ(records.size(), 2u);
  // Both problems have to appear in one record, joined by a semicolon, so that the user can mend
  // them in one go. The key of a single space shows that blank counts as empty.
  EXPECT_EQ(Bare(records[1]),
            json({{"level", "ERROR"},
                  {"msg", "Invalid config. Please run 'tolv-connect validate'."},
                  {"error",
                   "invalid configuration: api_key must not be empty; pdf_dir and json_dir must be different "
                   "directories"}}));
}

TEST_F(Daemon, WatchedDirectoryRemovedWhileRunningLeavesTheOtherWatchedAndIsPickedUpWhenBack) {
  Start();
  fs::remove(jsonDir);
  // The removal must have been noticed before the directory is made again; otherwise the test
  // could not tell a directory that came back from one that never went.
  ASSERT_TRUE(WaitForRecord("File event detected", jsonDir));
  fs::create_directories(jsonDir);
  // May be written before the new watch exists, in which case no event announces it. That is why
  // the daemon has to compare the directory's contents when it takes it up again.
  WriteFile(jsonDir + "/back.json", "{}");  // found when the directory is watched again
  WriteFile(pdfDir + "/kept.pdf", "still watched");
  // The comparison that finds back.json hands it to the debouncer before this record.
  ASSERT_TRUE(WaitForRecord("Watching directory again"));
  const Marker marker(pdfDir);
  ASSERT_TRUE(WaitForRecord("Upload finished", pdfDir + "/kept.pdf"));
  ASSERT_TRUE(WaitForRecord("Upload finished", jsonDir + "/back.json"));
  const auto records = StopAfter(marker);
  EXPECT_EQ(UploadCounts(), (std::map<std::string, int>{{"back.json", 1}, {"kept.pdf", 1}}));

  std::vector<std::string> dirOps;
  for (const auto& r : WithMsg(records, "File event detected"))
    if (r["file"] == jsonDir) dirOps.push_back(r["operation"]);
  EXPECT_THAT(dirOps, ::testing::Contains("REMOVE"));
  // A directory that goes away is an expected state, not a watcher failure, and must not be logged
  // as one.
  EXPECT_EQ(IndexOf(records, "Watcher error"), -1);
}

// The Content-Length of a request head, 0 when it has none. Plain text search: connections are
// served on threads of their own, and std::regex's first use on several threads at once races inside
// libstdc++'s locale cache.
std::uint64_t contentLength(const std::string& head) {
  // Header names are case-insensitive, so the search runs on a lower-case copy.
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:" is
  // not mistaken for it. The first header is found too, since the request line comes before it.
  const std::string key = "\r\ncontent-length:";
  const std::size_t at = lower.find(key);
  // strtoull skips the blank after the colon and stops at the first non-digit: "Content-Length:
  // 12" gives 12. A number too large for the type comes back as the largest value, which is over
  // the limit as well.
  return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + key.size(), nullptr, 10);
}

// An API with a size limit: a request whose declared body is over 1 MiB is refused with 413 at
// once, before its body is read; smaller ones are read and answered with the current status.
class SizeLimitedApi {
 public:
  SizeLimitedApi() {
    // Started in the constructor's body, when all members exist, including the mutex and the
    // worker list that are declared after the thread.
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = listener_.Accept();
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // The order matters. Stopping the listener makes Accept() return a negative value and ends the
  // acceptor; once that is joined no worker can be added, and the list can be joined completely.
  ~SizeLimitedApi() {
    listener_.Stop();
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
  }
  std::string BaseUrl() const { return listener_.Url(); }
  void AnswerWith(int status) { status_ = status; }
  int Refused() const { return refused_; }

 private:
  // Serves one connection until it closes, fails or is refused. The buffer is examined before each
  // read, so a request that arrived together with the previous one is answered without waiting for
  // more data.
  void serve(int fd) {
    // Bounds the wait on an idle kept-alive connection to 5 s; without it the destructor could
    // wait for this thread as long as the client keeps the connection open.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[65536];
    for (;;) {
      const auto headEnd = buf.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::uint64_t length = contentLength(buf.substr(0, headEnd));
        // Exactly 1 MiB, 1048576 bytes, still passes; one byte more is refused. The decision rests
        // on the declared length alone.
        if (length > (1u << 20)) {
          ++refused_;
          const std::string answer =
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)!::write(fd, answer.data(), answer.size());
          // Leaves the loop and closes the connection. The unread body would otherwise be taken
          // for the next request.
          break;
        }
        // The 4 is the blank line that ends the head. With a head of 100 bytes and a body of 50,
        // the request is complete at 154 bytes.
        if (buf.size() >= headEnd + 4 + length) {
          buf.erase(0, headEnd + 4 + static_cast<std::size_t>(length));  // at most 1 MiB, checked above
          const std::string answer =
              "HTTP/1.1 " + std::to_string(status_.load()) + " X\r\nContent-Length: 0\r\n\r\n";
          // No Connection: close here, so the client may send its next request on the same
          // connection. The status is read per answer, so AnswerWith() takes effect on connections
          // already open.
          if (::write(fd, answer.data(), answer.size()) < 0) break;
          continue;
        }
      }
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // Covers the client closing, an error and the receive timeout alike.
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  LoopbackListener listener_{"size-limited api"};
  // Atomic, like the counter below, because the test thread changes or reads them while the
  // connection threads are at work.
  std::atomic<int> status_{200};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

TEST_F(Daemon, AHugeFileNeitherEndsTheDaemonNorHoldsUpSmallFilesInBackOff) {
  SizeLimitedApi api;
  api.AnswerWith(503);
  WriteConfig(pdfDir, jsonDir);
  {
    // WriteConfig() points the daemon at the fixture's receiver; only the address is replaced, so
    // that the requests go to the size-limited server.
    json cfg = json::parse(ReadFile(root / "etc/xb-operation-tolv-connect.json"));
    cfg["api_url"] = api.BaseUrl();
    WriteFile(root / "etc/xb-operation-tolv-connect.json", cfg.dump(2));
  }
  StartAsConfigured();
  const std::string huge = pdfDir + "/huge.pdf";
  { std::ofstream touch(huge); }
  // 68719476736 bytes: a daemon that loaded files whole would need that much memory for this one,
  // and one that sent it before looking for an answer would be busy for a long time.
  fs::resize_file(huge, 64ull << 30);  // sparse: no disk space, but every byte readable
  const std::vector<std::string> small = {pdfDir + "/a.pdf", jsonDir + "/b.json"};
  for (const auto& path : small) WriteFile(path, "small " + path);
  // All three files must have failed once before the answer changes to 200. The small ones then
  // succeed on a retry, which shows that their back-off runs on while the huge file is being
  // handled.
  for (const auto& path : small) ASSERT_TRUE(WaitForRecord("Upload attempt failed", path));
  ASSERT_TRUE(WaitForRecord("Upload attempt failed", huge));
  api.AnswerWith(200);
  for (const auto& path : small) ASSERT_TRUE(WaitForRecord("Upload finished", path));

  // Stopped before the huge file's last attempt, so no copy of it is made here.
  const auto records = Stop();
  EXPECT_EQ(IndexOf(records, "Upload finished", huge), -1);
  // Shows that the huge file's request really reached the server with its full length declared,
  // and did not fail earlier for some other reason.
  EXPECT_GE(api.Refused(), 1);
}

// Reads the count from the line "Threads:" followed by a tab and the number; 8 is the length of
// the key, and stoi skips the tab. Gives -1 when the process is gone or the line is missing.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(Daemon, BurstOfTenThousandFilesIsUploadedOnceEachWithAFixedThreadCount) {
  const int kFiles = TestSize(10000, 1000);
  Start();
  // The daemon's own count when idle is the measure: sanitizers and emulators (qemu-user) add threads
  // of their own to the process. Every thread of the daemon's is running before it logs that it
  // watches.
  const int idle = Threads(daemon->pid());
  ASSERT_GT(idle, 0);

  // Staged outside and moved in, as a producer that finishes its files elsewhere would: one event per
  // file, so the burst stays within the kernel's default event queue.
  const fs::path stage = root / "stage";
  fs::create_directories(stage);
  // Each file holds its own number, f42.json the text "42", so that a mix-up of names and contents
  // can be detected at the end.
  for (int i = 0; i < kFiles; ++i) WriteFile(stage / ("f" + std::to_string(i) + ".json"), std::to_string(i));
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".json";
    fs::rename(stage / name, jsonDir + "/" + name);
  }
  const Marker marker(pdfDir);

  // The thread count is looked at every 20 ms until every file has arrived.
  int peak = idle;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  // WaitForCount doubles as the pause between two samples: it returns early once all files are in,
  // otherwise after 20 ms.
  while (!receiver.WaitForCount(static_cast<std::size_t>(kFiles), 20ms) &&
         std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, Threads(daemon->pid()));
  }
  // Fails when the deadline ended the loop with files missing, and also when more requests than
  // files have arrived.
  ASSERT_EQ(receiver.Count(), static_cast<std::size_t>(kFiles));
  ASSERT_TRUE(marker.WaitUntilPassed(*daemon, kLong));
  // Equality, not an upper bound in proportion to the load: even a single thread started for a
  // while, if sampled, fails the test. The check after it covers threads lost or left over at the
  // end.
  EXPECT_EQ(peak, idle);
  EXPECT_EQ(Threads(daemon->pid()), idle);
  const auto records = StopAfter(marker);

  const auto counts = UploadCounts();
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kFiles));
  for (const auto& up : receiver.Uploads()) {
    ASSERT_EQ(counts.at(up.fileName), 1) << up.fileName;
    // Rebuilds the name from the content received, so a body sent under another file's name is
    // noticed even when all the counts are right.
    ASSERT_EQ("f" + up.content + ".json", up.fileName);
  }
  EXPECT_EQ(WithMsg(records, "Upload finished").size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(IndexOf(records, "Watcher error"), -1);
}

}  // namespace
}  // namespace tolv::testing
