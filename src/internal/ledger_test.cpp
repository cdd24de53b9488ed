#include "internal/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/path.h"
#include "support/fake_clock.h"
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
    ledger = std::make_unique<Ledger>(StateStore::Open(storePath, quiet), std::vector<std::string>{dir},
                                      quiet, kSyncEvery, clock);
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

  std::string Path(const std::string& name) { return dir + "/" + name; }

  TempDir root;
  std::string dir = (root / "pdf").string();
  std::string storePath = (root / "state/state.db").string();
  platform::Logger quiet{-1};
  static constexpr auto kSyncEvery = 1s;
  FakeClock clock;
  std::unique_ptr<Ledger> ledger;
};

TEST_F(LedgerTest, SettledOutcomesFinishAFileAndOthersLeaveItOwed) {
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
  WriteFile(file, "second, written while the first was being sent");
  ledger->Owe(file);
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
  ledger->End(file, a, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 1u);
  ledger->End(file, b, UploadOutcome::Delivered);
  EXPECT_EQ(ledger->Owed(), 0u);
}

TEST_F(LedgerTest, ChangesReachTheStoreWithoutAClose) {
  // A killed process never runs Close: what it handed over must already be written.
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
  ledger->Begin(Path("sending.pdf"));
  WriteFile(Path("stale.pdf"), "its task took this version");
  ledger->Owe(Path("stale.pdf"));
  ledger->Begin(Path("stale.pdf"));
  WriteFile(Path("stale.pdf"), "but this one came after, and its events were lost");
  Later(Path("stale.pdf"));
  WriteFile(Path("unseen.pdf"), "its events were lost");

  EXPECT_THAT(Reconcile().owed, ElementsAre(Path("stale.pdf"), Path("unseen.pdf")));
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
  const std::string owed = Path("owed.pdf");
  ledger->Owe(owed);
  ledger->Forget(owed);  // an owed file stays until its task ends
  ledger->Close();
  const DirSnapshot stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.at("owed.pdf").owed);
}

}  // namespace
}  // namespace tolv::internal
