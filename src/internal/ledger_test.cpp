#include "internal/ledger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/path.h"
#include "support/fake_clock.h"
#include "support/sqlite_faults.h"
#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolv::testing::FakeClock;
using tolv::testing::TempDir;
using tolv::testing::WriteFile;

bool IsPdf(std::string_view name) {
  return platform::path::Ext(name) == ".pdf";
}

// Sets a file's access and modification times to a moment long past, as a backup tool restoring
// times would.
void RestoreTimes(const std::string& file) {
  const timespec times[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

platform::FileIdentity IdentityNow(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return platform::IdentityOf(st);
}

// Moves the file's modification time on, as a rewrite some time later would; a clock that is coarse
// or a rewrite that is quick could otherwise leave it as it was.
void Later(const std::string& path) {
  fs::last_write_time(path, fs::last_write_time(path) + 1s);
}

class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() {
    fs::create_directories(dir);
    Reopen();
  }

  // A new ledger over the same store, as at the next start of the daemon.
  void Reopen() {
    ledger.reset();
    auto held = std::make_shared<platform::dir::Registry>();
    auto opened = platform::dir::OpenDir(dir);
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) held->Set(*opened);
    ledger = std::make_unique<Ledger>(StateStore::Open(storePath, quiet), std::vector<std::string>{dir},
                                      std::move(held), quiet, kSyncEvery, clock);
  }

  // What a second reader of the store sees now.
  DirSnapshot Stored() {
    auto store = StateStore::Open(storePath, quiet);
    auto snap = store->Load(dir);
    if (!snap || !snap->has_value()) return {};
    return **snap;
  }

  // The database file alone, without its log: a change is in it only once a sync has checkpointed
  // the log into it.
  DirSnapshot Checkpointed() {
    const fs::path copy = root / "copy/state.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(storePath, copy);
    auto store = StateStore::Open(copy.string(), quiet);
    auto snap = store->Load(dir);
    if (!snap || !snap->has_value()) return {};
    return **snap;
  }

  Ledger::Scan Reconcile() {
    auto listing = platform::ListRegularFiles(dir, IsPdf);
    EXPECT_TRUE(listing.has_value());
    auto scan = ledger->Reconcile(dir, listing ? *listing : std::vector<platform::DirEntry>{});
    EXPECT_TRUE(scan.has_value()) << scan.error().message();
    return scan ? *scan : Ledger::Scan{};
  }

  // As Reconcile, telling the ledger which directory stands at dir now, as the daemon does.
  Ledger::Scan ReconcileInPlace() {
    struct stat st {};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    auto listing = platform::ListRegularFiles(dir, IsPdf);
    EXPECT_TRUE(listing.has_value());
    auto scan = ledger->Reconcile(dir, listing ? *listing : std::vector<platform::DirEntry>{},
                                  DirPlace{st.st_dev, st.st_ino});
    EXPECT_TRUE(scan.has_value()) << scan.error().message();
    return scan ? *scan : Ledger::Scan{};
  }

  std::string Path(const std::string& name) { return dir + "/" + name; }

  // A task begins and its first attempt opens the file as it is now, as the uploader's does.
  std::uint64_t BeginAndOpen(const std::string& file) {
    const std::uint64_t ticket = ledger->Begin(file);
    ledger->Took(file, ticket, IdentityNow(file));
    return ticket;
  }

  TempDir root;
  std::string dir = (root / "pdf").string();
  std::string storePath = (root / "state/state.db").string();
  platform::Logger quiet{-1};
  static constexpr auto kSyncEvery = 1s;
  FakeClock clock;
  std::unique_ptr<Ledger> ledger;
};

// A start while the watched directory's file system is not mounted yet, or while the directory is
// moved away (a new one is made in its place), finds another, empty directory there. Its files are
// not the ones the store remembers: forgetting them made every one be sent again once the real
// directory was back. What was owed is dropped as gone, and owed again when it is back.
TEST_F(LedgerTest, AnotherDirectoryInThePlaceOfTheWatchedOneForgetsNothingFinished) {
  ASSERT_TRUE(ReconcileInPlace().firstSight);
  WriteFile(Path("sent.pdf"), "delivered");
  ledger->Owe(Path("sent.pdf"));
  ledger->End(Path("sent.pdf"), BeginAndOpen(Path("sent.pdf")), UploadOutcome::Delivered);
  WriteFile(Path("owed.pdf"), "still owed");
  ledger->Owe(Path("owed.pdf"));
  ledger->Close();

  const std::string away = dir + ".away";
  fs::rename(dir, away);
  fs::create_directory(dir);
  Reopen();
  const Ledger::Scan stand_in = ReconcileInPlace();
  EXPECT_THAT(stand_in.owed, IsEmpty());
  EXPECT_THAT(stand_in.vanished, ElementsAre(Path("owed.pdf")));
  ledger->Close();

  fs::remove(dir);
  fs::rename(away, dir);
  Reopen();
  const Ledger::Scan back = ReconcileInPlace();
  EXPECT_THAT(back.owed, ElementsAre(Path("owed.pdf"))) << "sent.pdf would be sent a second time";
  EXPECT_THAT(back.vanished, IsEmpty());

  // In the same directory, a file removed while nobody watched is forgotten as ever.
  ledger->Close();
  fs::remove(Path("sent.pdf"));
  Reopen();
  EXPECT_THAT(ReconcileInPlace().owed, ElementsAre(Path("owed.pdf")));
  ledger->Close();
  EXPECT_FALSE(Stored().contains("sent.pdf"));
}

TEST_F(LedgerTest, SettledOutcomesFinishAFileAndOthersLeaveItOwed) {
  ASSERT_TRUE(Reconcile().firstSight);
  const UploadOutcome all[] = {UploadOutcome::Delivered,   UploadOutcome::Quarantined,
                               UploadOutcome::KeptInPlace, UploadOutcome::QuarantineFailed,
                               UploadOutcome::Cancelled,   UploadOutcome::Abandoned};
  for (const UploadOutcome outcome : all) {
    const std::string file = Path("f" + std::to_string(static_cast<int>(outcome)) + ".pdf");
    WriteFile(file, "x");
    ledger->Owe(file);
    ledger->End(file, ledger->Begin(file), outcome);
  }
  EXPECT_EQ(ledger->Owed(), 3u);
  ledger->Close();
  const DirSnapshot stored = Stored();
  for (const UploadOutcome outcome : all) {
    SCOPED_TRACE(static_cast<int>(outcome));
    const auto& f = stored.at("f" + std::to_string(static_cast<int>(outcome)) + ".pdf");
    EXPECT_EQ(f.owed, !Settled(outcome));
    if (Settled(outcome)) {
      struct stat st;
      ASSERT_EQ(::stat(Path("f" + std::to_string(static_cast<int>(outcome)) + ".pdf").c_str(), &st), 0);
      EXPECT_EQ(f.id, platform::IdentityOf(st));
    }
  }
}

TEST_F(LedgerTest, AnEarlierTaskThatEndsLateDoesNotFinishANewerVersion) {
  const std::string file = Path("a.pdf");
  WriteFile(file, "first");
  ledger->Owe(file);
  const auto first = ledger->Begin(file);
  EXPECT_EQ(ledger->Took(file, first, IdentityNow(file)), TaskStanding::Current);
  WriteFile(file, "second, written while the first was being sent");
  ledger->Owe(file);
  // The first task's next attempt is told that the file is another task's now.
  EXPECT_EQ(ledger->Took(file, first, IdentityNow(file)), TaskStanding::Superseded);
  ledger->End(file, first, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 1u);
  const auto second = ledger->Begin(file);
  ledger->End(file, second, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 0u);

  // Two handler calls for one version (the debouncer may make them): the later task finishes it.
  WriteFile(file, "third");
  ledger->Owe(file);
  const auto a = ledger->Begin(file);
  const auto b = ledger->Begin(file);
  EXPECT_EQ(ledger->Took(file, a, IdentityNow(file)), TaskStanding::Superseded);
  EXPECT_EQ(ledger->Took(file, b, IdentityNow(file)), TaskStanding::Current);
  ledger->End(file, a, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 1u);
  ledger->End(file, b, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 0u);
}

// A write that begins a new quiet period after the timer that ended the last one has begun its run,
// before that run's task has begun: the task is out of date from its start, the newer version goes
// to the timer restarted for the write, and an attribute change meanwhile cannot lend the newer
// times to a version sent before them.
TEST_F(LedgerTest, AWriteAfterTheTimersRunBeganIsNeverTheRunsTask) {
  ASSERT_TRUE(Reconcile().firstSight);
  const std::string file = Path("a.pdf");
  WriteFile(file, "first");
  ledger->Owe(file);
  // The timer's run begins; before its task does, the file is written again, to the same size.
  WriteFile(file, "again");
  Later(file);
  ledger->Owe(file, true);
  const auto old = ledger->Begin(file);
  EXPECT_EQ(ledger->Took(file, old, IdentityNow(file)), TaskStanding::Superseded);
  ledger->Touched(file);
  ledger->End(file, old, UploadOutcome::Withdrawn);
  EXPECT_EQ(ledger->Owed(), 1u);
  // The restarted timer's run.
  const auto newer = ledger->Begin(file);
  const platform::FileIdentity sent = IdentityNow(file);
  EXPECT_EQ(ledger->Took(file, newer, sent), TaskStanding::Current);
  ledger->End(file, newer, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 0u);
  ledger->Close();
  EXPECT_EQ(Stored().at("a.pdf").id, sent);
}

// What is recorded as finished is the version the task's attempt opened and sent, whatever the file
// was when the task began or is when it ends (changes whose events were lost).
TEST_F(LedgerTest, ASettledTaskRecordsTheVersionItsAttemptTook) {
  ASSERT_TRUE(Reconcile().firstSight);
  const std::string file = Path("a.pdf");
  WriteFile(file, "first");
  ledger->Owe(file);
  const auto ticket = ledger->Begin(file);
  WriteFile(file, "second, written before the attempt opened it");
  Later(file);
  const platform::FileIdentity sent = IdentityNow(file);
  ledger->Took(file, ticket, sent);
  WriteFile(file, "third, written while the second was sent");
  Later(file);
  ledger->End(file, ticket, UploadOutcome::Delivered);
  ledger->Close();
  EXPECT_EQ(Stored().at("a.pdf").id, sent);
}

TEST_F(LedgerTest, ChangesReachTheStoreWithoutAClose) {
  // A killed process never runs Close: what it handed over must already be written.
  ASSERT_TRUE(Reconcile().firstSight);
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));
  ledger->Owe(Path("a.pdf"));
  // The writer lets a burst gather for a moment, then commits it and sleeps until the sync is due.
  const auto gathered = clock.WaitForDeadlineBefore(Clock::kNever);
  ASSERT_TRUE(gathered);
  clock.Advance(*gathered - clock.Now());
  ASSERT_TRUE(clock.WaitForSleeper(*gathered + kSyncEvery));
  const DirSnapshot stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.at("a.pdf").owed);
}

TEST_F(LedgerTest, SyncComesASecondAfterTheFirstUnsyncedWriteAndNotLaterThanThat) {
  ASSERT_TRUE(Reconcile().firstSight);
  // With nothing to do the writer sleeps without a deadline: an idle daemon is not woken by it.
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));

  ledger->Owe(Path("a.pdf"));
  auto gathered = clock.WaitForDeadlineBefore(Clock::kNever);
  ASSERT_TRUE(gathered);
  clock.Advance(*gathered - clock.Now());
  const auto syncDue = *gathered + kSyncEvery;
  ASSERT_TRUE(clock.WaitForSleeper(syncDue));
  EXPECT_FALSE(Checkpointed().contains("a.pdf"));

  // A change before the sync is due is committed at once and does not put the sync off.
  clock.Advance(kSyncEvery / 2);
  ledger->Owe(Path("b.pdf"));
  gathered = clock.WaitForDeadlineBefore(syncDue);
  ASSERT_TRUE(gathered);
  clock.Advance(*gathered - clock.Now());
  ASSERT_TRUE(clock.WaitForSleeper(syncDue));
  EXPECT_TRUE(Checkpointed().empty());
  EXPECT_EQ(Stored().size(), 2u);

  clock.Advance(syncDue - clock.Now());
  ASSERT_TRUE(clock.WaitForSleeper(Clock::kNever));
  const DirSnapshot synced = Checkpointed();
  EXPECT_EQ(synced.size(), 2u);
  EXPECT_TRUE(synced.at("a.pdf").owed);
  EXPECT_TRUE(synced.at("b.pdf").owed);
  EXPECT_EQ(clock.Deadlines(), std::vector<Clock::TimePoint>{Clock::kNever});
}

TEST_F(LedgerTest, DirectoryFirstSeenIsRecordedAsItIsAndLaterComparedByIdentity) {
  WriteFile(Path("kept.pdf"), "there before");
  WriteFile(Path("changed.pdf"), "there before");
  WriteFile(Path("removed.pdf"), "there before");
  WriteFile(Path("notes.txt"), "not routed");
  const Ledger::Scan first = Reconcile();
  EXPECT_TRUE(first.firstSight);
  EXPECT_THAT(first.owed, IsEmpty());
  EXPECT_EQ(Stored().size(), 3u);

  // Between two runs: one file rewritten with the same size, one added, one removed, one owed left.
  WriteFile(Path("owed.pdf"), "seen changing, never finished");
  ledger->Owe(Path("owed.pdf"));
  WriteFile(Path("owed-gone.pdf"), "owed, then removed");
  ledger->Owe(Path("owed-gone.pdf"));
  ledger->Close();
  WriteFile(Path("changed.pdf"), "there BEFORE");
  Later(Path("changed.pdf"));
  WriteFile(Path("new.pdf"), "while stopped");
  fs::remove(Path("removed.pdf"));
  fs::remove(Path("owed-gone.pdf"));
  Reopen();

  const Ledger::Scan next = Reconcile();
  EXPECT_FALSE(next.firstSight);
  EXPECT_THAT(next.owed, ElementsAre(Path("changed.pdf"), Path("new.pdf"), Path("owed.pdf")));
  EXPECT_THAT(next.vanished, ElementsAre(Path("owed-gone.pdf")));
  EXPECT_EQ(ledger->Owed(), 3u);
  ledger->Close();
  const DirSnapshot stored = Stored();
  EXPECT_EQ(stored.size(), 4u);  // the removed files are compacted away
  EXPECT_FALSE(stored.at("kept.pdf").owed);
  EXPECT_TRUE(stored.at("new.pdf").owed);
  EXPECT_TRUE(stored.at("changed.pdf").owed);
}

TEST_F(LedgerTest, RescanSkipsVersionsAlreadyUnderWayAndPicksUpNewerOnes) {
  ASSERT_TRUE(Reconcile().firstSight);
  WriteFile(Path("pending.pdf"), "its timer has not fired");
  ledger->Owe(Path("pending.pdf"));
  WriteFile(Path("sending.pdf"), "its task took this version");
  ledger->Owe(Path("sending.pdf"));
  BeginAndOpen(Path("sending.pdf"));
  WriteFile(Path("stale.pdf"), "its task took this version");
  ledger->Owe(Path("stale.pdf"));
  BeginAndOpen(Path("stale.pdf"));
  WriteFile(Path("stale.pdf"), "but this one came after, and its events were lost");
  Later(Path("stale.pdf"));
  WriteFile(Path("waiting.pdf"), "its task has not opened it yet");
  ledger->Owe(Path("waiting.pdf"));
  ledger->Begin(Path("waiting.pdf"));
  WriteFile(Path("waiting.pdf"), "so it sends this one, whose events were lost");
  Later(Path("waiting.pdf"));
  WriteFile(Path("unopened.pdf"), "its task's attempt could not open it");
  ledger->Owe(Path("unopened.pdf"));
  ledger->Took(Path("unopened.pdf"), ledger->Begin(Path("unopened.pdf")), std::nullopt);
  WriteFile(Path("unseen.pdf"), "its events were lost");

  EXPECT_THAT(Reconcile().owed, ElementsAre(Path("stale.pdf"), Path("unopened.pdf"), Path("unseen.pdf")));
  EXPECT_THAT(Reconcile().owed, IsEmpty());  // each only once
}

TEST_F(LedgerTest, StoreGrowsWithTheDirectoryNotWithTheUploads) {
  ASSERT_TRUE(Reconcile().firstSight);
  for (int i = 0; i < 50; ++i) {
    const std::string file = Path("f" + std::to_string(i) + ".pdf");
    WriteFile(file, "x");
    ledger->Owe(file);
    ledger->End(file, ledger->Begin(file), UploadOutcome::Delivered);
    fs::remove(file);
    ledger->Forget(file);
  }
  ledger->Close();
  EXPECT_THAT(Stored(), IsEmpty());
}

// A task that ends without settling its file (every attempt failed and no copy was made, or the
// daemon stopped) leaves it owed with nobody on it: the next comparison hands it out again, as it
// does when the directory that was away comes back.
TEST_F(LedgerTest, AnUnsettledEndLeavesTheFileToTheNextComparison) {
  ASSERT_TRUE(Reconcile().firstSight);
  for (const UploadOutcome outcome :
       {UploadOutcome::QuarantineFailed, UploadOutcome::Cancelled, UploadOutcome::Abandoned}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    const std::string file = Path("a.pdf");
    WriteFile(file, "x");
    ledger->Owe(file);
    const auto ticket = ledger->Begin(file);
    EXPECT_THAT(Reconcile().owed, IsEmpty());  // its task has it
    ledger->End(file, ticket, outcome);
    EXPECT_EQ(ledger->Owed(), 1u);
    EXPECT_THAT(Reconcile().owed, ElementsAre(file));
    EXPECT_THAT(Reconcile().owed, IsEmpty());  // handed out once: a timer has it now
    ledger->End(file, ledger->Begin(file), UploadOutcome::Delivered);
    EXPECT_EQ(ledger->Owed(), 0u);
  }

  // Gone by the time of the comparison: nothing is left to send.
  const std::string gone = Path("gone.pdf");
  WriteFile(gone, "x");
  ledger->Owe(gone);
  ledger->End(gone, ledger->Begin(gone), UploadOutcome::QuarantineFailed);
  fs::remove(gone);
  const Ledger::Scan scan = Reconcile();
  EXPECT_THAT(scan.owed, IsEmpty());
  EXPECT_THAT(scan.vanished, ElementsAre(gone));
  EXPECT_EQ(ledger->Owed(), 0u);
  ledger->Close();
  EXPECT_FALSE(Stored().contains("gone.pdf"));
}

// A file removed while its directory was away (or whose removal was lost with the kernel's queue) is
// gone as soon as a comparison finds it gone, whoever holds it: no longer owed, and its timer's or
// task's next attempt is told, so that the task ends without sending.
TEST_F(LedgerTest, AComparisonThatFindsAFileGoneDropsItWhoeverHoldsIt) {
  ASSERT_TRUE(Reconcile().firstSight);
  struct Case {
    const char* name;
    std::function<std::optional<std::uint64_t>(const std::string&)> hold;  // a ticket, when a task has it
  };
  const Case cases[] = {
      {"its timer",
       [&](const std::string& file) -> std::optional<std::uint64_t> {
         ledger->Owe(file);
         return std::nullopt;
       }},
      {"a task not yet at it",
       [&](const std::string& file) -> std::optional<std::uint64_t> {
         ledger->Owe(file);
         return ledger->Begin(file);
       }},
      {"a task in back-off",
       [&](const std::string& file) -> std::optional<std::uint64_t> {
         ledger->Owe(file);
         return BeginAndOpen(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(std::string(c.name) + ".pdf");
    WriteFile(file, "x");
    auto ticket = c.hold(file);
    fs::remove(file);  // the removal is never seen
    const Ledger::Scan scan = Reconcile();
    EXPECT_THAT(scan.vanished, ElementsAre(file));
    EXPECT_EQ(ledger->Owed(), 0u);
    if (!ticket) ticket = ledger->Begin(file);  // the timer fires
    EXPECT_EQ(ledger->Took(file, *ticket, std::nullopt), TaskStanding::Dropped);
    ledger->End(file, *ticket, UploadOutcome::Withdrawn);
    EXPECT_EQ(ledger->Owed(), 0u);
  }
  // Made again after the comparison: the new file is owed, and its own task has it.
  const std::string again = Path("again.pdf");
  WriteFile(again, "old");
  ledger->Owe(again);
  const auto old = BeginAndOpen(again);
  fs::remove(again);
  EXPECT_THAT(Reconcile().vanished, ElementsAre(again));
  WriteFile(again, "new");
  ledger->Owe(again);
  EXPECT_EQ(ledger->Took(again, old, std::nullopt), TaskStanding::Superseded);
  ledger->End(again, old, UploadOutcome::Withdrawn);
  EXPECT_EQ(ledger->Owed(), 1u);
  ledger->End(again, BeginAndOpen(again), UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 0u);

  ledger->Close();
  const DirSnapshot stored = Stored();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored.at("again.pdf").owed);
}

// A file removed (or moved away) while it is owed is no longer owed as soon as that is seen, at
// whatever point its timer or task is: a task that ends later settles nothing.
TEST_F(LedgerTest, AFileRemovedWhileOwedIsNoLongerOwed) {
  ASSERT_TRUE(Reconcile().firstSight);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> run;  // ends with the removal seen and the task ended
  };
  const auto removed = [&](const std::string& file) {
    fs::remove(file);
    ledger->Forget(file);
    EXPECT_EQ(ledger->Owed(), 0u);
  };
  const Case cases[] = {
      {"while its timer runs",
       [&](const std::string& file) {
         ledger->Owe(file);
         removed(file);
         ledger->End(file, ledger->Begin(file), UploadOutcome::QuarantineFailed);
       }},
      {"while its task runs",
       [&](const std::string& file) {
         ledger->Owe(file);
         const auto ticket = ledger->Begin(file);
         removed(file);
         ledger->End(file, ticket, UploadOutcome::QuarantineFailed);
       }},
      {"after its task gave up",
       [&](const std::string& file) {
         ledger->Owe(file);
         ledger->End(file, ledger->Begin(file), UploadOutcome::QuarantineFailed);
         removed(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(std::string(c.name) + ".pdf");
    WriteFile(file, "x");
    c.run(file);
    EXPECT_EQ(ledger->Owed(), 0u);
  }

  // Removed and written again while the task for the removed one runs: the new file is owed until
  // a task of its own settles it.
  const std::string file = Path("again.pdf");
  WriteFile(file, "first");
  ledger->Owe(file);
  const auto first = ledger->Begin(file);
  removed(file);
  WriteFile(file, "second");
  ledger->Owe(file);
  ledger->End(file, first, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 1u);
  ledger->End(file, ledger->Begin(file), UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 0u);

  ledger->Close();
  const DirSnapshot stored = Stored();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored.at("again.pdf").owed);
}

// A store that cannot even be read at start compares nothing, rather than taking every file there
// as finished; once it can be written again the ledger says so, and the comparison then finds
// what was owed before and what arrived while no daemon watched.
TEST_F(LedgerTest, StoreThatCouldNotBeReadIsComparedOnceItIsBack) {
  WriteFile(Path("kept.pdf"), "finished before");
  ASSERT_TRUE(Reconcile().firstSight);
  WriteFile(Path("owed.pdf"), "owed from the last run");
  ledger->Owe(Path("owed.pdf"));
  ledger.reset();
  WriteFile(Path("new.pdf"), "arrived while stopped");

  tolv::testing::SqliteFaults faults;
  faults.FailReads(EIO);
  auto held = std::make_shared<platform::dir::Registry>();
  if (auto opened = platform::dir::OpenDir(dir)) held->Set(*opened);
  ledger = std::make_unique<Ledger>(StateStore::Open(storePath, quiet), std::vector<std::string>{dir},
                                    std::move(held), quiet, kSyncEvery, clock);
  auto listing = platform::ListRegularFiles(dir, IsPdf);
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(ledger->Reconcile(dir, *listing).has_value());
  WriteFile(Path("event.pdf"), "written while the store could not be read");
  ledger->Owe(Path("event.pdf"));
  EXPECT_FALSE(ledger->StoreBack());

  faults.Clear();
  // The writer tries the store again once per sync period, whatever it was doing when the faults
  // ended: within a few periods it has written it.
  bool back = false;
  for (int period = 0; period < 5 && !back; ++period) {
    ASSERT_TRUE(clock.WaitForSleepers());
    clock.Advance(kSyncEvery);
    ASSERT_TRUE(clock.WaitForSleepers());
    back = ledger->StoreBack();
  }
  EXPECT_TRUE(back) << "the store was never written again";
  EXPECT_THAT(Reconcile().owed, ElementsAre(Path("new.pdf"), Path("owed.pdf")));
  ledger->Close();
  const DirSnapshot stored = Stored();
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_FALSE(stored.at("kept.pdf").owed);
  EXPECT_TRUE(stored.at("owed.pdf").owed);
  EXPECT_TRUE(stored.at("new.pdf").owed);
  EXPECT_TRUE(stored.at("event.pdf").owed);
}

// A directory the store has never seen, whose first comparison fails (the store cannot be read at
// start): the run's own changes to its files do not make the store know it. Once the store is back
// the directory is seen for the first time, its files there before are recorded as they are and
// none is sent; the run's own changes are laid over them.
TEST_F(LedgerTest, ANewDirectoryIsKnownOnlyOnceItsFirstComparisonIsRecorded) {
  ledger.reset();
  {
    // A store that holds another directory only.
    auto store = StateStore::Open(storePath, quiet);
    ASSERT_FALSE(store->RecordNew((root / "other").string(), {}));
  }
  WriteFile(Path("before.pdf"), "there before the directory was watched");
  tolv::testing::SqliteFaults faults;
  faults.FailReads(EIO);
  auto held = std::make_shared<platform::dir::Registry>();
  if (auto opened = platform::dir::OpenDir(dir)) held->Set(*opened);
  ledger = std::make_unique<Ledger>(StateStore::Open(storePath, quiet), std::vector<std::string>{dir},
                                    std::move(held), quiet, kSyncEvery, clock);
  auto listing = platform::ListRegularFiles(dir, IsPdf);
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(ledger->Reconcile(dir, *listing).has_value());
  // The run's own changes: one file delivered, one still owed.
  WriteFile(Path("sent.pdf"), "written and sent in this run");
  ledger->Owe(Path("sent.pdf"));
  ledger->End(Path("sent.pdf"), BeginAndOpen(Path("sent.pdf")), UploadOutcome::Delivered);
  WriteFile(Path("owed.pdf"), "written in this run");
  ledger->Owe(Path("owed.pdf"));

  faults.Clear();
  bool back = false;
  for (int period = 0; period < 5 && !back; ++period) {
    ASSERT_TRUE(clock.WaitForSleepers());
    clock.Advance(kSyncEvery);
    ASSERT_TRUE(clock.WaitForSleepers());
    back = ledger->StoreBack();
  }
  ASSERT_TRUE(back) << "the store was never written again";
  const Ledger::Scan scan = Reconcile();
  EXPECT_TRUE(scan.firstSight);
  EXPECT_THAT(scan.owed, IsEmpty());
  EXPECT_EQ(ledger->Owed(), 1u);  // owed.pdf: its timer has it
  ledger->Close();
  const DirSnapshot stored = Stored();
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_FALSE(stored.at("before.pdf").owed);
  EXPECT_FALSE(stored.at("sent.pdf").owed);
  EXPECT_EQ(stored.at("sent.pdf").id, IdentityNow(Path("sent.pdf")));
  EXPECT_TRUE(stored.at("owed.pdf").owed);
}

// The daemon's view of a file whose mode or times change: only what a write makes owed is sent again
// at the next start.
TEST_F(LedgerTest, AttributeChangesKeepAFileFinishedWhileItsContentsAreTheSame) {
  ASSERT_TRUE(Reconcile().firstSight);
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> run;
    bool owedNextStart;
  };
  const Case cases[] = {
      {"finished-then-touched.pdf",
       [&](const std::string& f) {
         ledger->End(f, ledger->Begin(f), UploadOutcome::Delivered);
         RestoreTimes(f);
         ledger->Touched(f);
       },
       false},
      {"touched-while-its-task-ran.pdf",
       [&](const std::string& f) {
         const auto ticket = BeginAndOpen(f);
         RestoreTimes(f);
         ledger->Touched(f);
         ledger->End(f, ticket, UploadOutcome::Delivered);
       },
       false},
      {"touched-before-its-task.pdf",
       [&](const std::string& f) {
         RestoreTimes(f);
         ledger->Touched(f);
         EXPECT_EQ(ledger->Owed(), 1u);  // still to be sent
         ledger->End(f, ledger->Begin(f), UploadOutcome::Delivered);
       },
       false},
      {"mode-changed.pdf",
       [&](const std::string& f) {
         ledger->End(f, ledger->Begin(f), UploadOutcome::Delivered);
         ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
         ledger->Touched(f);
       },
       false},
      // A write whose event was lost: the size tells it from a touch.
      {"grown-then-touched.pdf",
       [&](const std::string& f) {
         ledger->End(f, ledger->Begin(f), UploadOutcome::Delivered);
         WriteFile(f, "contents, now longer");
         RestoreTimes(f);
         ledger->Touched(f);
       },
       true},
      {"touched-while-its-task-ran-then-grown.pdf",
       [&](const std::string& f) {
         const auto ticket = BeginAndOpen(f);
         WriteFile(f, "contents, now longer");
         RestoreTimes(f);
         ledger->Touched(f);
         ledger->End(f, ticket, UploadOutcome::Delivered);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(c.name);
    WriteFile(file, "contents");
    ledger->Owe(file);
    c.run(file);
    EXPECT_EQ(ledger->Owed(), 0u);
  }
  ledger->Close();
  const DirSnapshot stored = Stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.owedNextStart) {
      EXPECT_EQ(stored.at(c.name).id, IdentityNow(Path(c.name)));
    }
  }

  Reopen();
  std::vector<std::string> owed;
  for (const auto& c : cases)
    if (c.owedNextStart) owed.push_back(Path(c.name));
  std::sort(owed.begin(), owed.end());
  EXPECT_EQ(Reconcile().owed, owed);
}

// A file is looked at only by its name inside the directory taken up: with that directory swapped
// for a link to another holding a file of the same name, the other file is neither read nor
// recorded.
TEST_F(LedgerTest, FilesAreLookedAtOnlyInsideTheDirectoryTakenUp) {
  const std::string file = Path("a.pdf");
  WriteFile(file, "the producer's");
  ledger->Owe(file);
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  WriteFile(elsewhere / "a.pdf", "another directory's file");
  fs::rename(dir, dir + ".old");
  fs::create_directory_symlink(elsewhere, dir);

  ledger->End(file, ledger->Begin(file), UploadOutcome::Delivered);
  ledger->Touched(file);
  ledger->Close();
  EXPECT_FALSE(Stored().contains("a.pdf"));
}

// ---- what the daemon's health reporting reads -------------------------------------------------

TEST_F(LedgerTest, SummaryCountsOwedFilesAndTheOldestStaysOwedSinceItWasFirstSeen) {
  using Steady = std::chrono::steady_clock;
  EXPECT_EQ(ledger->Summary().files, 0u);
  EXPECT_EQ(ledger->Summary().oldestSince, std::nullopt);

  const auto beforeA = Steady::now();
  WriteFile(Path("a.pdf"), "1");
  ledger->Owe(Path("a.pdf"));
  const auto afterA = Steady::now();
  WriteFile(Path("b.pdf"), "1");
  ledger->Owe(Path("b.pdf"));
  Ledger::Owing owing = ledger->Summary();
  EXPECT_EQ(owing.files, 2u);
  ASSERT_TRUE(owing.oldestSince.has_value());
  EXPECT_GE(*owing.oldestSince, beforeA);
  EXPECT_LE(*owing.oldestSince, afterA);
  const auto sinceA = *owing.oldestSince;

  // A newer version written while a task sends a.pdf, and a task that fails: still owed since the
  // first sight, not since the newest version.
  const std::uint64_t sending = ledger->Begin(Path("a.pdf"));
  ledger->Owe(Path("a.pdf"));
  ledger->End(Path("a.pdf"), sending, UploadOutcome::Delivered);
  ledger->End(Path("a.pdf"), ledger->Begin(Path("a.pdf")), UploadOutcome::Cancelled);
  owing = ledger->Summary();
  EXPECT_EQ(owing.files, 2u);
  EXPECT_EQ(owing.oldestSince, sinceA);

  ledger->End(Path("a.pdf"), ledger->Begin(Path("a.pdf")), UploadOutcome::Delivered);
  owing = ledger->Summary();
  EXPECT_EQ(owing.files, 1u);
  ASSERT_TRUE(owing.oldestSince.has_value());
  EXPECT_GE(*owing.oldestSince, afterA);
}

TEST_F(LedgerTest, TheLastDeliveryIsKeptInTheStoreAcrossRestarts) {
  const auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  EXPECT_EQ(ledger->LastDelivery(), 0);
  for (const char* name : {"q.pdf", "d.pdf"}) WriteFile(Path(name), "x");
  ledger->End(Path("q.pdf"), ledger->Begin(Path("q.pdf")), UploadOutcome::Quarantined);
  EXPECT_EQ(ledger->LastDelivery(), 0);

  const auto before = unixNow();
  ledger->End(Path("d.pdf"), ledger->Begin(Path("d.pdf")), UploadOutcome::Delivered);
  const std::int64_t last = ledger->LastDelivery();
  EXPECT_GE(last, before);
  EXPECT_LE(last, unixNow());
  Reopen();
  EXPECT_EQ(ledger->LastDelivery(), last);
  auto store = StateStore::Open(storePath, quiet);
  auto stored = store->LastDelivery();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, std::optional<std::int64_t>(last));
}

TEST_F(LedgerTest, PostedWorkRunsOnTheWriterThreadAndIsDroppedOnceTheWriterHasStopped) {
  std::promise<std::thread::id> ran;
  ledger->Post([&] { ran.set_value(std::this_thread::get_id()); });
  auto where = ran.get_future();
  ASSERT_EQ(where.wait_for(60s), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());

  ledger->Close();
  auto held = std::make_shared<int>(0);
  ledger->Post([held] {});
  EXPECT_EQ(held.use_count(), 1);  // not kept for a thread that is gone
}

}  // namespace
}  // namespace tolv::internal
