// The daemon end to end as root among unprivileged writers: what it reads from the watched
// directories and writes into the quarantine directory when the producer swaps directories for
// links, fills the quarantine disk or settles a file again while it is still being sent.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_records.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/upload_receiver.h"

namespace tolv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kLong = 90s;  // five failed attempts take 31 s of back-off; sanitizers are slow
constexpr uid_t kNobody = 65534;

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A symbolic link as the unprivileged producer would plant it (the tests run as root).
void PlantLink(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0) << link;
}

// Swaps a directory for a link the producer planted, as `mv d d.old; ln -s target d` would.
void SwapForLink(const fs::path& dir, const fs::path& target) {
  fs::rename(dir, dir.string() + ".old");
  PlantLink(target, dir);
}

// A directory only root may enter, holding a file the producer must not get sent or changed.
fs::path RootOnlyDir(const fs::path& dir, const std::string& name, const std::string& content) {
  fs::create_directories(dir);
  WriteFile(dir / name, content);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

class DaemonFiles : public ::testing::Test {
 protected:
  DaemonFiles() {
    pdfDir = (root / "in/pdfs").string();
    jsonDir = (root / "in/jsons").string();
    quarantineDir = (root / "quarantine").string();
    fs::create_directories(root / "etc");
    fs::create_directories(pdfDir);
    fs::create_directories(jsonDir);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the producer's links are given another owner, which needs root";
  }

  // Starts the daemon, in front of it the given command (a private mount namespace), and waits
  // until it watches.
  void Start(std::vector<std::string> argv = {TOLV_TEST_BINARY, "daemon"}) {
    json cfg = {{"api_key", "demo-key-123"},
                {"api_url", receiver.BaseUrl()},
                {"pdf_dir", pdfDir},
                {"json_dir", jsonDir},
                {"quarantine_dir", quarantineDir}};
    WriteFile(root / "etc/xb-operation-tolv-connect.json", cfg.dump(2));
    RunOptions opts;
    opts.cwd = root.str();
    daemon = std::make_unique<Child>(argv, opts);
    ASSERT_TRUE(daemon->WaitForOutContaining("File watcher started", kLong))
        << daemon->Out() << daemon->Err();
  }

  // The first record with this message and file, waited for.
  json WaitForRecord(const std::string& msg, const std::string& file = "", std::size_t count = 1) {
    json found;
    daemon->WaitForOut(
        [&](const std::string& out) {
          std::size_t n = 0;
          for (const auto& r : Records(out))
            if (r["msg"] == msg && (file.empty() || r.value("file", "") == file) && ++n == count) {
              found = r;
              return true;
            }
          return false;
        },
        kLong);
    EXPECT_FALSE(found.is_null()) << "no record " << msg << " for " << file << "\n" << daemon->Out();
    return found.is_null() ? found : Bare(found);
  }

  std::vector<json> Stop() {
    daemon->Signal(SIGTERM);
    auto r = daemon->Wait(kLong);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    return Records(r->out);
  }

  TempDir root;
  std::string pdfDir, jsonDir, quarantineDir;
  UploadReceiver receiver;
  std::unique_ptr<Child> daemon;
};

// The producer swaps the PDF directory for a link to a root-only directory that holds a file of the
// same name: once while the file settles, once between two attempts.
TEST_F(DaemonFiles, WatchedDirectorySwappedForALinkIsNeverReadThrough) {
  for (const bool betweenAttempts : {false, true}) {
    SCOPED_TRACE(betweenAttempts ? "between attempts" : "while settling");
    const fs::path secret =
        RootOnlyDir(root / (betweenAttempts ? "secret2" : "secret1"), "a.pdf", "root's secret");
    receiver.AnswerWith(betweenAttempts ? 500 : 200);
    Start();
    const std::string file = pdfDir + "/a.pdf";
    WriteFile(file, "producer's");
    if (betweenAttempts) WaitForRecord("Upload attempt failed", file);
    SwapForLink(pdfDir, secret);

    const json failed = WaitForRecord("Upload attempt failed", file, betweenAttempts ? 2 : 1);
    EXPECT_EQ(failed["error"], "open " + pdfDir + ": " + pdfDir +
                                   " is a symbolic link owned by uid 65534; refusing to follow it");
    Stop();
    for (const auto& up : receiver.Uploads()) EXPECT_EQ(up.content, "producer's");
    EXPECT_EQ(receiver.Count(), betweenAttempts ? 1U : 0U);
    EXPECT_EQ(ReadFile(secret / "a.pdf"), "root's secret");
    EXPECT_EQ(Entries(secret), std::vector<std::string>{"a.pdf"});

    fs::remove(pdfDir);
    fs::rename(pdfDir + ".old", pdfDir);
    fs::remove(file);
    daemon.reset();
  }
}

// The producer swaps a parent of the PDF directory for a link to where that parent now lies. The
// directory itself never moved, so no event tells; but its path now leads through a link root does
// not own, so the daemon stops watching it (files written there meanwhile are not seen through the
// link) and takes it up again, with what arrived, once the path leads to it without one.
TEST_F(DaemonFiles, WatchedDirectoryReachedThroughAPlantedLinkIsNoLongerWatched) {
  const fs::path parent = root / "drop";
  pdfDir = (parent / "pdfs").string();
  fs::create_directories(pdfDir);
  Start();
  // In one step: the parent's name goes to the producer's link, the parent to the link's old name,
  // which the link's relative target names.
  const fs::path swap = root / "drop.swap";
  PlantLink("drop.swap", swap);
  const auto exchange = [&] {
    ASSERT_EQ(::renameat2(AT_FDCWD, parent.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  };
  exchange();
  const json gone = WaitForRecord("Watched directory is gone; waiting for it to come back");
  EXPECT_EQ(gone, json({{"level", "ERROR"},
                        {"msg", "Watched directory is gone; waiting for it to come back"},
                        {"path", pdfDir}}));
  WriteFile(swap / "pdfs/meanwhile.pdf", "written while the path led through the link");

  exchange();
  WaitForRecord("Watching directory again");
  const std::string file = pdfDir + "/meanwhile.pdf";
  WaitForRecord("Upload finished", file);
  const auto records = Stop();
  const long back = IndexOf(records, "Watching directory again");
  EXPECT_EQ(IndexOf(records, "File event detected", file), -1) << "seen through the link";
  EXPECT_GT(IndexOf(records, "Resuming upload of file left from an earlier run", file), back);
  ASSERT_EQ(receiver.Count(), 1U);
  EXPECT_EQ(receiver.Uploads()[0].content, "written while the path led through the link");
}

// The producer swaps the quarantine directory, or a parent of it, for a link to a root-only
// directory while a failed file is in back-off: the copy is refused with the directory's record and
// nothing is written there.
TEST_F(DaemonFiles, QuarantineDirectoryOrAParentSwappedForALinkGetsNothingWrittenThrough) {
  struct Case {
    std::string name;
    fs::path quarantine;  // as configured
    fs::path swapped;     // what the producer swaps
  } cases[] = {
      {"the directory", root / "q", root / "q"},
      {"a parent", root / "parent/q", root / "parent"},
  };
  receiver.AnswerWith(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarantineDir = c.quarantine.string();
    const fs::path victim = root / ("victim-" + c.swapped.filename().string());
    // The link leads to a root-only directory laid out as the swapped one was.
    const fs::path landing = c.swapped == c.quarantine ? victim : victim / "q";
    RootOnlyDir(landing, "a.pdf", "root's own file");
    fs::permissions(victim, fs::perms::owner_all);
    Start();
    const std::string file = pdfDir + "/a.pdf";
    WriteFile(file, "chosen by the producer");
    WaitForRecord("Upload attempt failed", file);
    SwapForLink(c.swapped, victim);

    const json refused = WaitForRecord("Failed to create quarantine directory");
    EXPECT_EQ(refused,
              json({{"level", "ERROR"},
                    {"msg", "Failed to create quarantine directory"},
                    {"dir", quarantineDir},
                    {"error", "mkdir " + quarantineDir + ": " + c.swapped.string() +
                                  " is a symbolic link owned by uid 65534; refusing to follow it"}}));
    const auto records = Stop();
    EXPECT_TRUE(WithMsg(records, "Copied failed file to quarantine").empty());
    EXPECT_EQ(ReadFile(landing / "a.pdf"), "root's own file");
    EXPECT_EQ(Entries(landing), std::vector<std::string>{"a.pdf"});
    daemon.reset();
    fs::remove(pdfDir + "/a.pdf");
  }
}

// An older copy in the quarantine directory survives, byte for byte, a newer copy that does not fit
// on the quarantine file system. The daemon runs in a private mount namespace with a small tmpfs
// on its quarantine directory; the host's mounts are never touched.
TEST_F(DaemonFiles, FullQuarantineFileSystemKeepsTheOlderCopyWhole) {
  std::string older;
  for (int i = 0; i < 4096; ++i) older += "older copy line " + std::to_string(i) + "\n";
  WriteFile(root / "older.pdf", older);
  fs::create_directories(quarantineDir);
  receiver.AnswerWith(500);
  const std::string script =
      "mount -t tmpfs -o size=256k tmpfs \"$1\" && cp \"$2\" \"$1/a.pdf\" && shift 2 && "
      "exec \"$@\"";
  Start({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", quarantineDir,
         (root / "older.pdf").string(), TOLV_TEST_BINARY, "daemon"});
  // The quarantine directory as the daemon sees it, inside its namespace.
  const fs::path seen = "/proc/" + std::to_string(daemon->pid()) + "/root" + quarantineDir;
  ASSERT_EQ(ReadFile(seen / "a.pdf"), older);

  const std::string file = pdfDir + "/a.pdf";
  WriteFile(file, std::string(1 << 20, 'n'));  // four times what the tmpfs holds
  const json failed = WaitForRecord("Failed to copy file to quarantine", file);
  EXPECT_EQ(failed, json({{"level", "ERROR"},
                          {"msg", "Failed to copy file to quarantine"},
                          {"file", file},
                          {"dest", quarantineDir + "/a.pdf"},
                          {"error", "write " + quarantineDir + "/a.pdf: no space left on device"}}));
  EXPECT_EQ(ReadFile(seen / "a.pdf"), older);
  EXPECT_EQ(Entries(seen), std::vector<std::string>{"a.pdf"});
  Stop();
  EXPECT_TRUE(fs::is_empty(quarantineDir));  // the host's own directory was never written
}

// A quarantine destination that is a hard link to a file elsewhere gets a new file of its own; one
// that exists as a plain file passes its mode on.
TEST_F(DaemonFiles, QuarantineCopyReplacesTheNameWithoutWritingThroughAHardLink) {
  fs::create_directories(quarantineDir);
  WriteFile(root / "precious.txt", "not to be overwritten");
  fs::create_hard_link(root / "precious.txt", quarantineDir + "/hard.pdf");
  WriteFile(quarantineDir + "/plain.pdf", "an older copy, longer than the new one");
  fs::permissions(quarantineDir + "/plain.pdf", fs::perms(0600));
  receiver.AnswerWith(500);
  Start();
  WriteFile(pdfDir + "/hard.pdf", "new hard");
  WriteFile(pdfDir + "/plain.pdf", "new plain");
  for (const std::string name : {"hard.pdf", "plain.pdf"}) {
    const json copied = WaitForRecord("Copied failed file to quarantine", pdfDir + "/" + name);
    EXPECT_EQ(copied, json({{"level", "INFO"},
                            {"msg", "Copied failed file to quarantine"},
                            {"file", pdfDir + "/" + name},
                            {"dest", quarantineDir + "/" + name},
                            {"status", "failed_quarantined_copy"}}));
  }
  Stop();
  EXPECT_EQ(ReadFile(root / "precious.txt"), "not to be overwritten");
  EXPECT_EQ(ReadFile(quarantineDir + "/hard.pdf"), "new hard");
  EXPECT_EQ(ReadFile(quarantineDir + "/plain.pdf"), "new plain");
  struct stat st {};
  ASSERT_EQ(::stat((quarantineDir + "/plain.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  ASSERT_EQ(::stat((quarantineDir + "/hard.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1U);
  EXPECT_EQ(Entries(quarantineDir), (std::vector<std::string>{"hard.pdf", "plain.pdf"}));
}

// The daemon is killed while it copies a large file into the quarantine directory. The temporary copy
// it leaves is removed at the next start, and nothing else there: not another user's file of the same
// form, not a link of that form (nor what it points to), not an older copy.
TEST_F(DaemonFiles, ATemporaryCopyLeftByAKillIsRemovedAtTheNextStartAndNothingElse) {
  fs::create_directories(quarantineDir);
  WriteFile(quarantineDir + "/big.pdf", "an older copy");
  receiver.AnswerWith(500);
  Start();
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, quarantineDir.c_str(), IN_CREATE), 0);
  // Large enough that copying it and writing it out to disk takes far longer than the kill needs to
  // arrive, small enough that its five failed uploads do not take long.
  WriteFile(pdfDir + "/big.pdf", std::string(std::size_t{32} << 20, 'b'));

  std::string temporary;
  const auto deadline = std::chrono::steady_clock::now() + 2 * kLong;
  while (temporary.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      const std::string name = ev->len > 0 ? ev->name : "";
      if (name.starts_with(".big.pdf.tmp-")) {
        daemon->Signal(SIGKILL);
        temporary = name;
        break;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(watch);
  ASSERT_FALSE(temporary.empty()) << "the quarantine copy never began\n" << daemon->Out();
  ASSERT_TRUE(daemon->Wait(kLong).has_value());
  ASSERT_TRUE(fs::exists(quarantineDir + "/" + temporary)) << "the copy ended before the kill";

  WriteFile(quarantineDir + "/.other.pdf.tmp-77", "another user's");
  ASSERT_EQ(::chown((quarantineDir + "/.other.pdf.tmp-77").c_str(), kNobody, kNobody), 0);
  const fs::path secret = RootOnlyDir(root / "secret", "s.pdf", "root's own");
  PlantLink(secret / "s.pdf", quarantineDir + "/.link.pdf.tmp-5");
  WriteFile(quarantineDir + "/other.pdf.tmp-1", "no leading dot");
  Start();
  const json removed = WaitForRecord("Removed unfinished quarantine copy left by an earlier run");
  EXPECT_EQ(removed, json({{"level", "INFO"},
                           {"msg", "Removed unfinished quarantine copy left by an earlier run"},
                           {"file", quarantineDir + "/" + temporary}}));
  const auto records = Stop();
  EXPECT_EQ(WithMsg(records, "Removed unfinished quarantine copy left by an earlier run").size(), 1U);
  EXPECT_EQ(Entries(quarantineDir),
            (std::vector<std::string>{".link.pdf.tmp-5", ".other.pdf.tmp-77", "big.pdf", "other.pdf.tmp-1"}));
  EXPECT_EQ(ReadFile(quarantineDir + "/big.pdf"), "an older copy");
  EXPECT_EQ(ReadFile(secret / "s.pdf"), "root's own");
}

// A new version of a file settles while the old one is still being answered: it is sent only once
// that upload has ended, so the API gets the versions in the order they were written.
TEST_F(DaemonFiles, TwoVersionsOfOnePathAreDeliveredInOrder) {
  constexpr auto kAnswerDelay = 4s;  // longer than the 2 s the new version takes to settle
  receiver.DelayAnswers(kAnswerDelay);
  Start();
  const std::string file = pdfDir + "/report.pdf";
  WriteFile(root / "v1", "version 1");
  fs::rename(root / "v1", file);
  ASSERT_TRUE(receiver.WaitForCount(1, kLong));
  WriteFile(root / "v2", "version 2");
  fs::rename(root / "v2", file);
  WaitForRecord("Upload finished", file, 2);

  const auto uploads = receiver.Uploads();
  ASSERT_EQ(uploads.size(), 2U);
  EXPECT_EQ(uploads[0].content, "version 1");
  EXPECT_EQ(uploads[1].content, "version 2");
  EXPECT_GE(uploads[1].at, uploads[0].answered);
  Stop();
}

}  // namespace
}  // namespace tolv::testing
