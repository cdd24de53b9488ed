/*
 * Runs StateStore against real SQLite files in temporary directories and checks what can be read
 * back from it. The usual path is to open a store, send it changes through RecordNew and Apply,
 * and then inspect it with Load, either in the same store or in a second one opened on the same
 * path, which shows what reached the disk. Trouble comes from outside the store: raw SQLite
 * connections, a tiny tmpfs, a process that holds file locks, and injected SQLite faults. The log
 * is part of the contract too, so several tests count and compare the JSON records. Order of
 * declaration matters throughout, since helpers have to outlive the stores that use them.
 */
#include "internal/state_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/sqlite_faults.h"
#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::FileIdentity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using tolv::testing::ReadFile;
using tolv::testing::TempDir;
using tolv::testing::WriteFile;

// The records written while a test runs, read back from a file.
class Records {
 public:
  Records()
      : fd_(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)), log_(fd_) {}
  ~Records() { ::close(fd_); }
  platform::Logger& logger() { return log_; }
  // Reads the whole file again at each call, one JSON object per line, so the result starts at the
  // first record and an index keeps its meaning: all[1] is the second record logged, however often
  // this is called. A line that is not JSON makes parse throw and so fails the test.
  std::vector<json> All() const {
    std::vector<json> out;
    std::istringstream in(ReadFile(dir_ / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  // Has to stay ahead of fd_ and log_: members are initialised in the order they are declared, the
  // descriptor is opened inside this directory, and the logger is built on the descriptor.
  TempDir dir_;
  int fd_;
  platform::Logger log_;
};

class StateStoreTest : public ::testing::Test {
 protected:
  // Gives a new store object on the same path at each call, so a test reopens the store by calling
  // this again after the first object is gone.
  std::unique_ptr<StateStore> Open() { return StateStore::Open(path, records.logger()); }

  TempDir root;
  // Built from root, which therefore has to be declared first. The directories below root do not
  // exist yet, so the first Open has to create them.
  std::string path = (root / "var/lib/tolv/state.db").string();
  Records records;
};

TEST_F(StateStoreTest, RemembersEachDirectoryAcrossReopening) {
  {
    auto store = Open();
    EXPECT_EQ(store->Path(), path);
    ASSERT_EQ(store->RecordNew("/in/pdf", {{"old.pdf", {7, 10, 1000}}, {"gone.pdf", {8, 1, 2}}}),
              std::nullopt);
    // One transaction that covers the kinds of change except Touched. It starts from old.pdf and
    // gone.pdf: new.pdf and done.pdf are added and gone.pdf is dropped, which leaves three files
    // in /in/pdf. /in/json was never passed to RecordNew, so its Owed change also has to record
    // the directory.
    ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/in/pdf", "new.pdf", {}},
                            {StoreChange::Kind::Finished, "/in/pdf", "done.pdf", {9, 20, 3000}},
                            {StoreChange::Kind::Forget, "/in/pdf", "gone.pdf", {}},
                            {StoreChange::Kind::Owed, "/in/json", "a.json", {}},
                            {StoreChange::Kind::Owed, "/in/pdf", "old.pdf", {}}}),
              std::nullopt);
    ASSERT_EQ(store->Sync(), std::nullopt);
  }
  // The first store was destroyed at the end of the block above, so what is loaded from here on
  // comes from disk and not from its caches.
  auto store = Open();
  auto pdf = store->Load("/in/pdf");
  // There are two layers to check: the outer one says whether the read worked, the inner one
  // whether the directory was ever seen. An empty snapshot would be a third answer, for a
  // directory seen without files.
  ASSERT_TRUE(pdf.has_value() && pdf->has_value());
  const DirSnapshot& snap = **pdf;
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_TRUE(snap.at("new.pdf").owed);
  // An Owed change for a name without a record makes one that has no identity, since the change
  // carries none worth keeping.
  EXPECT_EQ(snap.at("new.pdf").id, std::nullopt);
  EXPECT_FALSE(snap.at("done.pdf").owed);
  EXPECT_EQ(snap.at("done.pdf").id, (FileIdentity{9, 20, 3000}));
  // Owing a file keeps what it was when last finished: only the flag changes.
  EXPECT_TRUE(snap.at("old.pdf").owed);
  EXPECT_EQ(snap.at("old.pdf").id, (FileIdentity{7, 10, 1000}));
  EXPECT_EQ((*store->Load("/in/json"))->size(), 1u);
  EXPECT_EQ(*store->Load("/never/seen"), std::nullopt);
  // Neither creating a store nor reopening a sound one logs anything, so a record here would mean
  // that one of the two opens took a failure path.
  EXPECT_TRUE(records.All().empty());

  struct stat st;
  ASSERT_EQ(::stat((root / "var/lib/tolv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StateStoreTest, FinishedFileThatChangesAgainIsOwedAndFinishedWithItsNewIdentity) {
  auto store = Open();
  ASSERT_EQ(store->RecordNew("/d", {}), std::nullopt);
  // The three changes hit the same file in one call, so the result depends on their order:
  // finished as {1, 1, 1}, owed with that identity kept, then finished as {1, 2, 5}. Were the Owed
  // change applied last, the flag would still be set.
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Finished, "/d", "a.pdf", {1, 1, 1}},
                          {StoreChange::Kind::Owed, "/d", "a.pdf", {}},
                          {StoreChange::Kind::Finished, "/d", "a.pdf", {1, 2, 5}}}),
            std::nullopt);
  auto loaded = store->Load("/d");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const DirSnapshot& snap = **loaded;
  EXPECT_FALSE(snap.at("a.pdf").owed);
  EXPECT_EQ(snap.at("a.pdf").id, (FileIdentity{1, 2, 5}));
}

TEST_F(StateStoreTest, TouchGivesNewTimesOnlyToAFinishedRecordOfTheSameInodeAndSize) {
  auto store = Open();
  ASSERT_EQ(store->RecordNew("/d", {{"same.pdf", {1, 10, 100}},
                                    {"grown.pdf", {2, 10, 100}},
                                    {"other.pdf", {3, 10, 100}},
                                    {"owed.pdf", {4, 10, 100}}}),
            std::nullopt);
  // An identity is inode, size and time. same.pdf matches on inode 1 and size 10, so its time goes
  // from 100 to 200. grown.pdf differs in size (11 against 10) and other.pdf in inode (9 against
  // 3), so both keep time 100. owed.pdf matches on both but is not finished, because the Owed
  // change comes first in the list. The last two have no record to touch.
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "owed.pdf", {}},
                          {StoreChange::Kind::Touched, "/d", "same.pdf", {1, 10, 200}},
                          {StoreChange::Kind::Touched, "/d", "grown.pdf", {2, 11, 200}},
                          {StoreChange::Kind::Touched, "/d", "other.pdf", {9, 10, 200}},
                          {StoreChange::Kind::Touched, "/d", "owed.pdf", {4, 10, 200}},
                          {StoreChange::Kind::Touched, "/d", "unknown.pdf", {5, 10, 200}},
                          {StoreChange::Kind::Touched, "/never/seen", "a.pdf", {6, 10, 200}}}),
            std::nullopt);
  auto loaded = store->Load("/d");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const DirSnapshot& snap = **loaded;
  // Still the four files from RecordNew: touching unknown.pdf must not add a record.
  EXPECT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap.at("same.pdf").id, (FileIdentity{1, 10, 200}));
  EXPECT_EQ(snap.at("grown.pdf").id, (FileIdentity{2, 10, 100}));
  EXPECT_EQ(snap.at("other.pdf").id, (FileIdentity{3, 10, 100}));
  EXPECT_EQ(snap.at("owed.pdf").id, (FileIdentity{4, 10, 100}));
  EXPECT_TRUE(snap.at("owed.pdf").owed);
  // A touch must not record the directory either. Otherwise a later Load would give an empty
  // snapshot instead of nothing, and the directory would no longer count as new.
  EXPECT_EQ(*store->Load("/never/seen"), std::nullopt);
}

TEST_F(StateStoreTest, ForgettingOtherDirectoriesGivesTheFilesTheyStillOwed) {
  auto store = Open();
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/old", "x.pdf", {}},
                          {StoreChange::Kind::Finished, "/old", "y.pdf", {1, 1, 1}},
                          {StoreChange::Kind::Owed, "/kept", "z.pdf", {}}}),
            std::nullopt);
  // The argument lists the directories that stay, so /old goes. Its y.pdf is forgotten without
  // being reported because it was finished; x.pdf was still owed and comes back with its directory
  // in front.
  auto owed = store->ForgetOtherDirs({"/kept"});
  ASSERT_TRUE(owed.has_value());
  EXPECT_THAT(*owed, ElementsAre("/old/x.pdf"));
  EXPECT_EQ(*store->Load("/old"), std::nullopt);
  EXPECT_EQ((*store->Load("/kept"))->size(), 1u);
}

// The store's last delivery, read without an error.
std::optional<std::int64_t> LastDelivery(StateStore& store) {
  auto last = store.LastDelivery();
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The message is
  // evaluated only when the check fails, which is the only time there is an error to ask for.
  EXPECT_TRUE(last.has_value()) << last.error().message();
  return last ? *last : std::nullopt;
}

TEST_F(StateStoreTest, KeepsTheLastDeliveryAcrossReopening) {
  {
    auto store = Open();
    EXPECT_EQ(LastDelivery(*store), std::optional<std::int64_t>());
    // A delivery time can be stored without any file change, so an empty list must not make Apply
    // return early.
    ASSERT_EQ(store->Apply({}, 1797354184), std::nullopt);
    ASSERT_EQ(LastDelivery(*store), std::optional<std::int64_t>(1797354184));
    ASSERT_EQ(store->Apply({{StoreChange::Kind::Finished, "/d", "a.pdf", {1, 1, 1}}}, 1797354200),
              std::nullopt);
    ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "b.pdf", {}}}), std::nullopt);  // no delivery
  }
  // The Apply without a time left the stored one alone, so the value is that of the second
  // delivery, not of the first and not nothing. The temporary store lives until the end of this
  // statement, long enough for the read.
  EXPECT_EQ(LastDelivery(*Open()), std::optional<std::int64_t>(1797354200));
}

TEST_F(StateStoreTest, AStoreWrittenBeforeDeliveriesWereKeptOpensAsItWasWithoutOne) {
  // SQLite creates a missing database file but not its directory, and here the file is made before
  // any StateStore has run.
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Writes the older layout by hand: directories and files, format number 1, and no place for a
  // delivery time. The NULL columns are the identity of a file that is owed but was never looked
  // at.
  ASSERT_EQ(sqlite3_exec(
                db,
                "PRAGMA journal_mode=WAL;"
                "CREATE TABLE dirs(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE);"
                "CREATE TABLE files(dir INTEGER NOT NULL, name TEXT NOT NULL, ino INTEGER, size INTEGER,"
                " mtime_ns INTEGER, owed INTEGER NOT NULL, PRIMARY KEY(dir, name)) WITHOUT ROWID;"
                "INSERT INTO dirs VALUES(1, '/d'); INSERT INTO files VALUES(1, 'a.pdf', NULL, NULL, NULL, 1);"
                "PRAGMA user_version=1;",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto store = Open();
  EXPECT_EQ(store->Path(), path);
  EXPECT_EQ(LastDelivery(*store), std::optional<std::int64_t>());
  EXPECT_TRUE((*store->Load("/d"))->at("a.pdf").owed);
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Finished, "/d", "a.pdf", {1, 1, 1}}}, 1797354184),
            std::nullopt);
  // The store made in the older layout takes a delivery time as well, without being moved aside or
  // logging anything.
  EXPECT_EQ(LastDelivery(*store), std::optional<std::int64_t>(1797354184));
  EXPECT_TRUE(records.All().empty());
}

TEST_F(StateStoreTest, UnreadableStoreIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"not a database", [](const std::string& p) { WriteFile(p, std::string(8192, 'x')); }},
      {"a database of another format",
       [](const std::string& p) {
         // A store written by some later version of the program: this one cannot know its layout.
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(
             sqlite3_exec(db, "CREATE TABLE files(x); PRAGMA user_version=99", nullptr, nullptr, nullptr),
             SQLITE_OK);
         sqlite3_close(db);
       }},
      {"a truncated database",
       [](const std::string& p) {
         {
           platform::Logger quiet(-1);
           auto s = StateStore::Open(p, quiet);
           std::vector<platform::DirEntry> many;
           // Enough rows to spread the table over many pages, so that cutting the file in half
           // really loses some of them. The identities may all be equal, as records are told apart
           // by name.
           for (int i = 0; i < 2000; ++i) many.push_back({"f" + std::to_string(i) + ".pdf", {1, 2, 3}});
           ASSERT_EQ(s->RecordNew("/d", many), std::nullopt);
           ASSERT_EQ(s->Sync(), std::nullopt);
         }
         // A log left beside the database could supply pages that the cut takes away. Removing a
         // file that is not there is no error for fs::remove.
         fs::remove(p + "-wal");
         // The extra 100 bytes make the file end inside a page, so its length is not a whole
         // number of pages either.
         fs::resize_file(p, fs::file_size(p) / 2 + 100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory and its own log, which is why exactly one record is expected
    // below whatever the earlier cases did.
    TempDir dir;
    const std::string p = (dir / "state.db").string();
    c.damage(p);
    const std::string before = ReadFile(p);
    Records log;
    auto store = StateStore::Open(p, log.logger());
    EXPECT_EQ(store->Path(), p);
    EXPECT_EQ(*store->Load("/d"), std::nullopt);  // the new store has seen nothing
    ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "a.pdf", {}}}), std::nullopt);

    const auto all = log.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "ERROR");
    EXPECT_EQ(all[0]["msg"], "State store is unreadable; moved it aside and started a new one");
    EXPECT_EQ(all[0]["path"], p);
    const std::string aside = all[0]["moved_to"];
    EXPECT_THAT(aside, ::testing::StartsWith(p + ".unreadable-"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print kilobytes of binary data.
    EXPECT_TRUE(ReadFile(aside) == before) << "the store moved aside was changed";
    EXPECT_NE(all[0]["error"], "");
  }
}

TEST_F(StateStoreTest, StoreThatCannotBeMadeOnDiskLivesInMemoryUntilItCanBe) {
  // A regular file where a directory is needed gives "not a directory" for any user, so the test
  // does not depend on permissions, which root would bypass.
  WriteFile(root / "blocked", "a file where the store's directory should be");
  const std::string p = (root / "blocked/state.db").string();
  auto store = StateStore::Open(p, records.logger());
  EXPECT_TRUE(store->InMemory());
  EXPECT_EQ(store->Path(), p);
  EXPECT_EQ(*store->Load("/d"), std::nullopt);  // nothing was there to read: every directory is new
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "a.pdf", {}}}), std::nullopt);
  EXPECT_EQ((*store->Load("/d"))->size(), 1u);
  // A failed attempt must also stay quiet: the log is read after this call and still holds the one
  // record from Open, so retrying often does not flood it.
  EXPECT_FALSE(store->Recover());
  auto all = records.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["level"], "ERROR");
  EXPECT_EQ(all[0]["msg"],
            "State store cannot be used; what is owed is kept in memory until it can be written");
  EXPECT_EQ(all[0]["path"], p);
  EXPECT_THAT(all[0]["error"].get<std::string>(), ::testing::HasSubstr("not a directory"));

  fs::remove(root / "blocked");
  ASSERT_TRUE(store->Recover());
  EXPECT_FALSE(store->InMemory());
  EXPECT_FALSE(store->Recover());  // only once
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "b.pdf", {}}}), std::nullopt);
  all = records.All();
  ASSERT_EQ(all.size(), 2u);
  // The time is copied from the record itself because it differs from run to run. Comparing the
  // whole object also proves that there are no further fields, such as an error.
  EXPECT_EQ(all[1], json({{"time", all[1]["time"]},
                          {"level", "INFO"},
                          {"msg", "State store can be written again; what was kept in memory is saved in it"},
                          {"path", p}}));
  platform::Logger quiet(-1);
  auto reopened = StateStore::Open(p, quiet);
  ASSERT_FALSE(reopened->InMemory());
  auto loaded = reopened->Load("/d");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // a.pdf was written while the store was in memory and b.pdf after it had returned to disk, so
  // two files show that both ways of writing ended up in the same database.
  EXPECT_EQ((*loaded)->size(), 2u);
}

// A small file system of its own in a temporary directory, for as long as the test runs (root only).
class SmallFileSystem {
 public:
  SmallFileSystem() {
    fs::create_directories(dir_.path());
    // Without root the mount is not even tried, and mounted_ tells the test that this is an
    // ordinary directory. The size of 256k is 64 blocks of 4096 bytes, so Fill is done after few
    // writes.
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.str().c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallFileSystem() {
    // Detaching works even while a file in it is still open. It happens in the destructor's body,
    // before dir_ is destroyed, so the directory is no longer a mount point when its own cleanup
    // runs.
    if (mounted_) ::umount2(dir_.str().c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  fs::path operator/(const std::string& rel) const { return dir_ / rel; }

  // Takes every free block.
  void Fill() {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The loop ends on any failed write, so this confirms that it was for lack of space. It has to
    // come before the close, which may change errno.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() { fs::remove(dir_ / "filler"); }
  void ReadOnly(bool on) {
    ASSERT_EQ(::mount(nullptr, dir_.str().c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), "size=256k"),
              0)
        << platform::ErrnoText(errno);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Another process that holds the store's file locked against readers, as a second program with
// the store open in exclusive mode would.
class ReaderLock {
 public:
  explicit ReaderLock(const std::string& path) {
    int ready[2];
    // The lock has to belong to another process: POSIX record locks do not conflict within one
    // process, so a lock taken by the test itself would not stop the store.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      // SQLite's lock bytes: whoever holds them for writing keeps every reader out.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0x40000000;
      lock.l_len = 512;
      // F_SETLK does not wait. If someone else holds the range it fails at once, and the child
      // reports 'n' instead of hanging the test.
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      // The lock lasts as long as this process does, so the child sleeps until Release kills it.
      // It must never return from here, or it would go on to run the tests a second time.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    // Waits for the child's answer, so the lock is in place when the constructor returns. The
    // parent has closed its own write end by now, so a child that dies early gives end of file
    // instead of a wait without end, and held_ stays false.
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~ReaderLock() { Release(); }
  bool Held() const { return held_; }
  void Release() {
    // Covers a failed fork and a second call, as the destructor also calls this. A kill with pid
    // -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Whatever keeps the store from being used, other than the store being damaged or not ours, leaves
// it where it is: what it holds is still owed. The run works from memory, from a copy of the store
// where it can be read at all, and writes back once the trouble is over, without losing the files
// it owed before nor the changes made meanwhile.
// The once-a-second sync point holds whatever readers do: while another connection (an operator's
// sqlite3 shell, a backup) reads the store, a checkpoint cannot copy the log into the database and
// on its own syncs nothing, so what was committed would still be lost to a power cut.
TEST_F(StateStoreTest, SyncMakesTheLogDurableWhileAnotherConnectionReadsTheStore) {
  tolv::testing::SqliteFaults faults;
  auto store = Open();
  ASSERT_FALSE(store->InMemory());
  ASSERT_EQ(store->RecordNew("/d", {{"a.pdf", {1, 1, 1}}}), std::nullopt);
  ASSERT_EQ(store->Sync(), std::nullopt);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // BEGIN alone takes no snapshot; the SELECT does, and the transaction left open keeps it until
  // the COMMIT below.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM files", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const char* name : {"b.pdf", "c.pdf"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", name, {}}}), std::nullopt);
    faults.Clear();
    ASSERT_EQ(store->Sync(), std::nullopt);
    // At least one and not exactly one, because with a reader present the checkpoint may or may
    // not sync the log on its own.
    EXPECT_GE(faults.LogSyncs(), 1) << "the commit is not on the disk while the reader reads";
  }
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  // Without a reader the checkpoint syncs the log itself, and nothing else is needed.
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "d.pdf", {}}}), std::nullopt);
  faults.Clear();
  ASSERT_EQ(store->Sync(), std::nullopt);
  // Exactly one: a second sync would mean that Sync repeats work the finished checkpoint has
  // already done.
  EXPECT_EQ(faults.LogSyncs(), 1);
}

TEST_F(StateStoreTest, StoreThatCannotBeUsedForNowIsKeptAndWrittenOnceItCanBe) {
  struct Env {
    std::string path;
    SmallFileSystem* small = nullptr;
    tolv::testing::SqliteFaults* faults = nullptr;
    std::unique_ptr<ReaderLock> lock;
  };
  struct Case {
    const char* name;
    bool onSmallFileSystem;
    bool readable;  // a copy of the store can be read into memory
    const char* errorPart;
    // Causes the trouble, and over ends it. Both work through Env because the helpers are made
    // anew for each case, after this table. An ASSERT that fails in one of them leaves that
    // lambda, not the test.
    std::function<void(Env&)> trouble;
    std::function<void(Env&)> over;
  };
  const Case cases[] = {
      {"full disk", true, true, "disk I/O error", [](Env& e) { e.small->Fill(); },
       [](Env& e) { e.small->Free(); }},
      {"read-only file system", true, true, "unable to open database file",
       [](Env& e) { e.small->ReadOnly(true); }, [](Env& e) { e.small->ReadOnly(false); }},
      {"a lock that keeps readers out", false, true, "database is locked",
       [](Env& e) {
         e.lock = std::make_unique<ReaderLock>(e.path);
         ASSERT_TRUE(e.lock->Held());
       },
       [](Env& e) { e.lock->Release(); }},
      {"no permission", false, false, "permission denied", [](Env& e) { e.faults->FailOpen(EACCES); },
       [](Env& e) { e.faults->Clear(); }},
      {"input/output error", false, false, "input/output error", [](Env& e) { e.faults->FailReads(EIO); },
       [](Env& e) { e.faults->Clear(); }},
      {"out of memory", false, true, "cannot allocate memory", [](Env& e) { e.faults->FailIndexMap(ENOMEM); },
       [](Env& e) { e.faults->Clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallFileSystem small;
    if (c.onSmallFileSystem && !small.Mounted()) {
      // A failure and not a skip, so a run without root cannot pass while leaving out the full
      // disk and the read-only file system.
      ADD_FAILURE() << "a small file system needs root";
      continue;
    }
    TempDir dir;
    const std::string p = ((c.onSmallFileSystem ? small / "store" : dir / "store") / "state.db").string();
    platform::Logger quiet(-1);
    {
      // The store is filled while all is well and closed before the trouble starts, so the copy of
      // the file taken next is what a later start would find.
      auto store = StateStore::Open(p, quiet);
      ASSERT_FALSE(store->InMemory());
      ASSERT_EQ(store->RecordNew("/d", {{"kept.pdf", {1, 1, 1}}, {"owed.pdf", {2, 2, 2}}}), std::nullopt);
      ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "owed.pdf", {}},
                              {StoreChange::Kind::Owed, "/other", "x.pdf", {}}}),
                std::nullopt);
    }
    const std::string before = ReadFile(p);
    tolv::testing::SqliteFaults faults;
    Env env{p, &small, &faults, nullptr};
    c.trouble(env);

    Records log;
    auto store = StateStore::Open(p, log.logger());
    EXPECT_TRUE(store->InMemory());
    EXPECT_TRUE(ReadFile(p) == before) << "the store was changed while it could not be used";
    auto all = log.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "ERROR");
    EXPECT_EQ(all[0]["msg"],
              "State store cannot be used; what is owed is kept in memory until it can be written");
    EXPECT_EQ(all[0]["path"], p);
    EXPECT_THAT(all[0]["error"].get<std::string>(), ::testing::HasSubstr(c.errorPart));

    auto loaded = store->Load("/d");
    if (c.readable) {
      ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error().message());
      EXPECT_TRUE((*loaded)->at("owed.pdf").owed);
      EXPECT_FALSE((*loaded)->at("kept.pdf").owed);
    } else {
      // Nothing could be read: saying the directory is new would take its files as finished.
      EXPECT_FALSE(loaded.has_value());
      // /other still owes x.pdf on disk, but the store could not read that. An empty answer
      // together with the check at the end of the loop shows that it neither guessed nor dropped
      // the directory.
      EXPECT_THAT(*store->ForgetOtherDirs({"/d"}), IsEmpty());
    }
    // The new identity {2, 3, 4} differs from the {2, 2, 2} on disk, so the check after reopening
    // can tell which side won when memory was written back.
    ASSERT_EQ(store->Apply({{StoreChange::Kind::Finished, "/d", "owed.pdf", {2, 3, 4}},
                            {StoreChange::Kind::Owed, "/d", "new.pdf", {}}}),
              std::nullopt);
    EXPECT_FALSE(store->Recover());
    EXPECT_TRUE(store->InMemory());

    c.over(env);
    ASSERT_TRUE(store->Recover());
    EXPECT_FALSE(store->InMemory());
    all = log.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["msg"], "State store can be written again; what was kept in memory is saved in it");

    // Nothing was moved aside, and the store on disk holds what it held plus what changed.
    for (const auto& e : fs::directory_iterator(fs::path(p).parent_path()))
      EXPECT_THAT(e.path().string(), ::testing::Not(::testing::HasSubstr("unreadable"))) << e.path();
    // Closes the recovered store first, so that the new one has to find the data on disk.
    store.reset();
    auto reopened = StateStore::Open(p, quiet);
    ASSERT_FALSE(reopened->InMemory());
    const DirSnapshot d = **reopened->Load("/d");
    EXPECT_EQ(d.size(), 3u);
    EXPECT_FALSE(d.at("kept.pdf").owed);
    EXPECT_EQ(d.at("owed.pdf").id, (FileIdentity{2, 3, 4}));
    EXPECT_FALSE(d.at("owed.pdf").owed);
    EXPECT_TRUE(d.at("new.pdf").owed);
    // Nothing touched /other while the store was in memory. In the cases where the disk could not
    // be read, x.pdf survives only if recovery merges into the old content instead of replacing
    // it.
    EXPECT_TRUE((**reopened->Load("/other")).at("x.pdf").owed);
  }
}

// A COMMIT that fails can leave its transaction open (SQLITE_BUSY): the next write must still work.
TEST_F(StateStoreTest, AFailedCommitDoesNotBlockTheWritesAfterIt) {
  tolv::testing::SqliteFaults faults;
  auto store = Open();
  ASSERT_EQ(store->RecordNew("/d", {}), std::nullopt);
  faults.RefuseLogWrites(1);
  EXPECT_NE(store->Apply({{StoreChange::Kind::Owed, "/d", "lost.pdf", {}}}), std::nullopt);
  faults.Clear();
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "a.pdf", {}}}), std::nullopt);
  ASSERT_EQ(store->RecordNew("/e", {{"b.pdf", {1, 1, 1}}}), std::nullopt);
  const DirSnapshot d = **store->Load("/d");
  // lost.pdf must not turn up: the Apply that carried it reported an error, so its change may not
  // be committed along with a later one.
  EXPECT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.at("a.pdf").owed);
  EXPECT_EQ((**store->Load("/e")).size(), 1u);
}

// A directory row made by a transaction that was rolled back is gone: no later call may use its id.
TEST_F(StateStoreTest, DirectoryOfAFailedRecordIsNotRememberedAsSeen) {
  auto store = Open();
  {
    // Another program's trigger makes one insert fail, after the directory's row was made.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The trigger is stored in the database itself, so it also fires for the inserts of the
    // store's own connection. It refuses one name and lets other files through.
    EXPECT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'refused.pdf' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  // ok.pdf goes in before refused.pdf fails, so the rollback has to take back a file row as well
  // as the row of /a.
  EXPECT_NE(store->RecordNew("/a", {{"ok.pdf", {1, 1, 1}}, {"refused.pdf", {2, 2, 2}}}), std::nullopt);
  EXPECT_EQ(*store->Load("/a"), std::nullopt);  // never recorded: still new
  // The next directory may get the same row id the rolled-back one had.
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/b", "b.pdf", {}}}), std::nullopt);
  // If the store still used the id cached for /a and /b had been given the same one, this would
  // return the files of /b.
  EXPECT_EQ(*store->Load("/a"), std::nullopt);
  ASSERT_EQ(store->RecordNew("/a", {{"ok.pdf", {1, 1, 1}}}), std::nullopt);
  const DirSnapshot a = **store->Load("/a");
  const DirSnapshot b = **store->Load("/b");
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.contains("ok.pdf"));
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(b.contains("b.pdf"));
}

}  // namespace
}  // namespace tolv::internal
