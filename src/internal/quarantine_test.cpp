/*
 * Tests quarantine copies on real files in a temporary directory, reading back both the files and
 * the records written about them. QuarantineTest works without held directories, so each copy
 * walks the quarantine path; HeldQuarantineTest adds a registry that holds the watched and
 * quarantine directories, as the daemon does. Its later tests drive Step by hand, record or fail
 * the syncs through the replace operations, and kill a child process in the middle of a copy.
 */
#include "internal/quarantine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>

#include "support/log_file.h"
#include "support/recording_replace_ops.h"
#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tolv::testing::LogFile;
using tolv::testing::ReadFile;
using tolv::testing::TempDir;
using tolv::testing::WriteFile;

// The attribute keys of a record in their order, after time, level and msg.
std::vector<std::string> Keys(const json& r) {
  // ordered_json keeps the keys as they were written, so comparing the result with a vector checks
  // their order as well as their names.
  std::vector<std::string> out;
  for (const auto& [key, value] : r.items()) {
    if (key != "time" && key != "level" && key != "msg") out.push_back(key);
  }
  return out;
}

class QuarantineTest : public ::testing::Test {
 protected:
  // The umask is set so that the exact modes 0755 and 0644 can be expected, whatever the shell
  // that runs the tests has set.
  void SetUp() override {
    ::umask(022);
    fs::create_directories(dir_ / "watched");
    WriteFile(source_, content_);
  }

  // Declared first: members are initialised in this order, and source_ is built from dir_.
  TempDir dir_;
  const std::string content_ = "line 1\nline 2\n";
  const std::string source_ = (dir_ / "watched/f.pdf").string();
};

TEST_F(QuarantineTest, CopiesTheFileAndLeavesTheSourceAsItWas) {
  const struct {
    const char* name;
    std::string quarantineDir;  // as configured
    fs::path dest;
    std::string before;  // an older copy of the same name, if any
  } cases[] = {
      {"missing chain", (dir_ / "q1/a/b/c").string(), dir_ / "q1/a/b/c/f.pdf", ""},
      {"trailing separators", (dir_ / "q2").string() + "//", dir_ / "q2/f.pdf", ""},
      {"older longer copy", (dir_ / "q3").string(), dir_ / "q3/f.pdf", "an older and much longer copy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    if (!c.before.empty()) {
      fs::create_directories(c.dest.parent_path());
      WriteFile(c.dest, c.before);
      fs::permissions(c.dest, fs::perms(0600));
    }
    EXPECT_EQ(copyToQuarantine(c.quarantineDir, source_, log.logger()), UploadOutcome::Quarantined);

    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "INFO");
    EXPECT_EQ(records[0]["msg"], "Copied failed file to quarantine");
    EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"file", "dest", "status"}));
    EXPECT_EQ(records[0]["file"], source_);
    EXPECT_EQ(records[0]["dest"], c.dest.string());
    EXPECT_EQ(records[0]["status"], "failed_quarantined_copy");
    EXPECT_EQ(ReadFile(c.dest), content_);
    EXPECT_EQ(ReadFile(source_), content_);
    struct stat st {};
    ASSERT_EQ(::stat(c.dest.c_str(), &st), 0);
    // A new copy gets 0644; one that replaces an older copy keeps that one's 0600.
    EXPECT_EQ(st.st_mode & 0777, c.before.empty() ? 0644u : 0600u);
  }
  for (const char* level : {"q1", "q1/a", "q1/a/b", "q1/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / level).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << level;
  }
}

TEST_F(QuarantineTest, OffKeepsTheFileWhereItIs) {
  LogFile log;
  EXPECT_EQ(copyToQuarantine("", source_, log.logger()), UploadOutcome::KeptInPlace);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "Quarantine disabled, keeping failed file in original directory");
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"file", "status"}));
  EXPECT_EQ(records[0]["status"], "failed_not_quarantined");
  EXPECT_EQ(ReadFile(source_), content_);
}

TEST_F(QuarantineTest, NeverWritesThroughALinkOrOntoTheSource) {
  // A link in the quarantine directory that points at a file elsewhere is replaced by the copy.
  WriteFile(dir_ / "victim", "untouched");
  fs::create_directories(dir_ / "q");
  fs::create_symlink(dir_ / "victim", dir_ / "q/f.pdf");
  {
    LogFile log;
    EXPECT_EQ(copyToQuarantine((dir_ / "q").string(), source_, log.logger()), UploadOutcome::Quarantined);
    EXPECT_EQ(ReadFile(dir_ / "q/f.pdf"), content_);
    // symlink_status does not follow links, so a link left in place would fail here even though it
    // leads to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "q/f.pdf")));
  }

  // A quarantine directory that is the watched directory under another name.
  fs::create_directory_symlink(dir_ / "watched", dir_ / "alias");
  LogFile log;
  // Here f.pdf in the quarantine directory is the source itself; replacing it would put the copy
  // in the place of the file it was read from, so the copy is refused.
  EXPECT_EQ(copyToQuarantine((dir_ / "alias").string(), source_, log.logger()),
            UploadOutcome::QuarantineFailed);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "Failed to create quarantine copy");
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"file", "dest", "error"}));
  EXPECT_EQ(records[0]["error"], "open " + (dir_ / "alias/f.pdf").string() + ": is the source file itself");
  EXPECT_EQ(ReadFile(source_), content_);
  EXPECT_EQ(ReadFile(dir_ / "victim"), "untouched");
}

TEST_F(QuarantineTest, ADirectoryThatCannotBeMadeIsReported) {
  WriteFile(dir_ / "plain", "a file in the way");
  // The walk must stop at plain, which is a file; the trailing separator shows that the record
  // gives the path as configured.
  const std::string configured = (dir_ / "plain").string() + "/q/";
  LogFile log;
  EXPECT_EQ(copyToQuarantine(configured, source_, log.logger()), UploadOutcome::QuarantineFailed);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "Failed to create quarantine directory");
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"dir", "error"}));
  EXPECT_EQ(records[0]["dir"], configured);
  EXPECT_EQ(records[0]["error"], "mkdir " + (dir_ / "plain").string() + ": not a directory");
}

TEST_F(QuarantineTest, AVanishedSourceLeavesAnEmptyQuarantineDirectory) {
  LogFile log;
  // The directory is made before the source's error is looked at, so q exists afterwards though
  // nothing was copied.
  const std::string gone = (dir_ / "watched/gone.pdf").string();
  EXPECT_EQ(copyToQuarantine((dir_ / "q").string(), gone, log.logger()), UploadOutcome::QuarantineFailed);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "Failed to open source file for quarantine copy");
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"file", "error"}));
  EXPECT_EQ(records[0]["error"], "open " + gone + ": no such file or directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "q"));
  EXPECT_TRUE(fs::is_empty(dir_ / "q"));
}

// With the daemon's held directories: the quarantine directory as it was opened, or walked again.
class HeldQuarantineTest : public QuarantineTest {
 protected:
  void SetUp() override {
    QuarantineTest::SetUp();
    q_ = (dir_ / "q").string();
    fs::create_directories(q_);
    Hold(watched_);
    Hold(q_);
  }
  // Returns nothing because ASSERT_TRUE needs a void function; its failure leaves only Hold and
  // not the SetUp that called it.
  void Hold(const std::string& path) {
    auto h = platform::dir::OpenDir(path);
    ASSERT_TRUE(h) << h.error().message();
    dirs_.Set(*h);
  }

  const std::string watched_ = (dir_ / "watched").string();
  std::string q_;
  platform::dir::Registry dirs_;
};

TEST_F(HeldQuarantineTest, DirectoryRemovedMeanwhileIsCreatedAgainAndHeldFromThen) {
  fs::remove(q_);
  LogFile log;
  EXPECT_EQ(copyToQuarantine(q_, source_, log.logger(), &dirs_), UploadOutcome::Quarantined);
  EXPECT_EQ(ReadFile(q_ + "/f.pdf"), content_);
  struct stat st {};
  ASSERT_EQ(::stat(q_.c_str(), &st), 0);
  // The registry must now hold the directory that is really at the path; the path alone could not
  // tell it from the removed one.
  EXPECT_TRUE(dirs_.Get(q_)->ino == st.st_ino);
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0]["msg"], "Copied failed file to quarantine");
}

TEST_F(HeldQuarantineTest, SourceIsReadOnlyFromTheWatchedDirectoryAsItWasHeld) {
  // Not even a link that root made turns another directory into the watched one.
  fs::create_directories(dir_ / "other");
  WriteFile(dir_ / "other/f.pdf", "not the watched file");
  // The real source moves away with its directory, and source_ now leads through the link to
  // other/f.pdf, which has the right name but is not the watched file.
  fs::rename(watched_, watched_ + ".old");
  fs::create_directory_symlink(dir_ / "other", watched_);
  LogFile log;
  EXPECT_EQ(copyToQuarantine(q_, source_, log.logger(), &dirs_), UploadOutcome::QuarantineFailed);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "Failed to open source file for quarantine copy");
  EXPECT_EQ(records[0]["error"], "open " + watched_ + ": no longer the directory that was opened there");
  EXPECT_TRUE(fs::is_empty(q_));
}

TEST_F(HeldQuarantineTest, LargeCopyGoesInStepsAndIsRecordedOnceWhole) {
  // 3 << 20 is 3145728 bytes, enough for at least two steps that end with the copy unfinished.
  const std::string big(3 << 20, 'z');
  WriteFile(source_, big);
  WriteFile(q_ + "/f.pdf", "older");
  LogFile log;
  auto begun = QuarantineCopy::Begin(q_, source_, log.logger(), &dirs_);
  ASSERT_TRUE(std::holds_alternative<QuarantineCopy>(begun));
  auto& copy = std::get<QuarantineCopy>(begun);
  int steps = 0;
  std::optional<UploadOutcome> outcome;
  // The deadline is the current time, so it has passed by the time Step looks at it; the loop ends
  // only because such a step still copies something.
  while (!(outcome = copy.Step(std::chrono::steady_clock::now()))) {
    ++steps;
    EXPECT_EQ(ReadFile(q_ + "/f.pdf"), "older");
    EXPECT_TRUE(log.Records().empty());
  }
  EXPECT_GE(steps, 2);
  EXPECT_EQ(*outcome, UploadOutcome::Quarantined);
  EXPECT_EQ(ReadFile(q_ + "/f.pdf"), big);
  EXPECT_EQ(log.Records().size(), 1u);
}

TEST_F(HeldQuarantineTest, ACopyIsOnDiskUnderItsNameBeforeItIsReported) {
  WriteFile(q_ + "/f.pdf", "older");
  LogFile log;
  testing::RecordingReplaceOps ops;
  // Adds the number of records at the moment of each operation, so the strings show that the
  // record is written after all three.
  ops.context = [&] { return ", " + std::to_string(log.Records().size()) + " records"; };
  EXPECT_EQ(copyToQuarantine(q_, source_, log.logger(), &dirs_, ops), UploadOutcome::Quarantined);
  struct stat q {};
  ASSERT_EQ(::stat(q_.c_str(), &q), 0);
  // The order matters: the contents are synced first, so that the name does not lead to data not
  // yet on disk; then comes the rename; then the directory sync, which makes the rename itself
  // durable.
  ASSERT_EQ(ops.calls.size(), 3u);
  EXPECT_EQ(ops.calls[0], "sync file of " + std::to_string(content_.size()) + " bytes, 0 records");
  EXPECT_THAT(ops.calls[1],
              ::testing::MatchesRegex("rename \\.f\\.pdf\\.tmp-[0-9]+ over f\\.pdf, 0 records"));
  EXPECT_EQ(ops.calls[2], "sync dir " + std::to_string(q.st_ino) + ", 0 records");
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0]["msg"], "Copied failed file to quarantine");
}

// A copy that cannot be made durable is no copy: the file stays owed and is tried again later.
TEST_F(HeldQuarantineTest, ACopyThatCannotBeSyncedIsReportedFailed) {
  // The two failures lie on either side of the rename: the first comes before it, the second when
  // the new copy already has its name, and even then it must not be reported as made.
  for (const std::string failing : {"sync file", "sync dir"}) {
    SCOPED_TRACE(failing);
    LogFile log;
    testing::RecordingReplaceOps ops;
    ops.failing = failing;
    EXPECT_EQ(copyToQuarantine(q_, source_, log.logger(), &dirs_, ops), UploadOutcome::QuarantineFailed);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], "Failed to copy file to quarantine");
    EXPECT_EQ(records[0]["error"],
              (failing == "sync file" ? "write " : "sync ") + q_ + "/f.pdf: input/output error");
  }
}

// A daemon killed in the middle of a copy leaves its temporary file; the next start removes it, and
// only what a copy of a routed file could have left.
TEST_F(HeldQuarantineTest, ACopyKilledMidwayLeavesATemporaryFileThatTheNextStartRemoves) {
  WriteFile(source_, std::string(3 << 20, 'z'));
  WriteFile(q_ + "/f.pdf", "older");
  // Exactly as long as a name that was cut to fit; without an extension, only its length marks it
  // as a possible copy.
  const std::string cut(platform::file::kTemporaryNameCut, 'n');
  // Each breaks one rule: .txt is not routed, 05 has a leading zero, and the third name is one
  // character longer than the cut.
  const std::vector<std::string> lookAlikes = {".notes.txt.tmp-5", ".f.pdf.tmp-05", "." + cut + "n.tmp-1"};
  for (const auto& name : {std::string(".X.JSON.tmp-6"), "." + cut + ".tmp-7"})
    WriteFile(q_ + "/" + name, "left");
  for (const auto& name : lookAlikes) WriteFile(q_ + "/" + name, "someone else's");

  LogFile log;
  // A child process does the copy, so that the kill ends it without running any destructor that
  // could clean up.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto begun = QuarantineCopy::Begin(q_, source_, log.logger(), &dirs_);
    // One step with a passed deadline stops in the middle of the 3 MiB, with the temporary file
    // made but not yet renamed.
    if (auto* copy = std::get_if<QuarantineCopy>(&begun)) (void)copy->Step(std::chrono::steady_clock::now());
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(q_)) {
    const std::string name = e.path().filename();
    // The number in the name is not known here, so the file is found by its prefix; the planted
    // .f.pdf.tmp-05 shares that prefix and is left out.
    if (name.starts_with(".f.pdf.tmp-") && name != ".f.pdf.tmp-05") left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u) << "the killed copy left its temporary file";

  auto held = dirs_.Verified(q_);
  ASSERT_TRUE(held);
  RemoveUnfinishedCopies(*held, log.logger());

  std::set<std::string> removed;
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r["level"], "INFO");
    EXPECT_EQ(r["msg"], "Removed unfinished quarantine copy left by an earlier run");
    EXPECT_EQ(Keys(r), std::vector<std::string>{"file"});
    removed.insert(r["file"].get<std::string>());
  }
  EXPECT_EQ(removed,
            (std::set<std::string>{q_ + "/" + left[0], q_ + "/.X.JSON.tmp-6", q_ + "/." + cut + ".tmp-7"}));
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(q_)) after.insert(e.path().filename());
  // The look-alikes and the older copy are all that may remain; the content of f.pdf is compared
  // as well, since the killed copy must not have changed it.
  std::set<std::string> want(lookAlikes.begin(), lookAlikes.end());
  want.insert("f.pdf");
  EXPECT_EQ(after, want);
  EXPECT_EQ(ReadFile(q_ + "/f.pdf"), "older");
}

}  // namespace
}  // namespace tolv::internal
