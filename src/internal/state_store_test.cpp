#include "internal/state_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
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
  std::vector<json> All() const {
    std::vector<json> out;
    std::istringstream in(ReadFile(dir_ / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  int fd_;
  platform::Logger log_;
};

class StateStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<StateStore> Open() { return StateStore::Open(path, records.logger()); }

  TempDir root;
  std::string path = (root / "var/lib/tolv/state.db").string();
  Records records;
};

TEST_F(StateStoreTest, RemembersEachDirectoryAcrossReopening) {
  {
    auto store = Open();
    EXPECT_EQ(store->Path(), path);
    ASSERT_EQ(store->RecordNew("/in/pdf", {{"old.pdf", {7, 10, 1000}}, {"gone.pdf", {8, 1, 2}}}),
              std::nullopt);
    ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/in/pdf", "new.pdf", {}},
                            {StoreChange::Kind::Finished, "/in/pdf", "done.pdf", {9, 20, 3000}},
                            {StoreChange::Kind::Forget, "/in/pdf", "gone.pdf", {}},
                            {StoreChange::Kind::Owed, "/in/json", "a.json", {}},
                            {StoreChange::Kind::Owed, "/in/pdf", "old.pdf", {}}}),
              std::nullopt);
    ASSERT_EQ(store->Sync(), std::nullopt);
  }
  auto store = Open();
  auto pdf = store->Load("/in/pdf");
  ASSERT_TRUE(pdf.has_value() && pdf->has_value());
  const DirSnapshot& snap = **pdf;
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_TRUE(snap.at("new.pdf").owed);
  EXPECT_EQ(snap.at("new.pdf").id, std::nullopt);
  EXPECT_FALSE(snap.at("done.pdf").owed);
  EXPECT_EQ(snap.at("done.pdf").id, (FileIdentity{9, 20, 3000}));
  // Owing a file keeps what it was when last finished: only the flag changes.
  EXPECT_TRUE(snap.at("old.pdf").owed);
  EXPECT_EQ(snap.at("old.pdf").id, (FileIdentity{7, 10, 1000}));
  EXPECT_EQ((*store->Load("/in/json"))->size(), 1u);
  EXPECT_EQ(*store->Load("/never/seen"), std::nullopt);
  EXPECT_TRUE(records.All().empty());

  struct stat st;
  ASSERT_EQ(::stat((root / "var/lib/tolv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StateStoreTest, FinishedFileThatChangesAgainIsOwedAndFinishedWithItsNewIdentity) {
  auto store = Open();
  ASSERT_EQ(store->RecordNew("/d", {}), std::nullopt);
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

TEST_F(StateStoreTest, ForgettingOtherDirectoriesGivesTheFilesTheyStillOwed) {
  auto store = Open();
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/old", "x.pdf", {}},
                          {StoreChange::Kind::Finished, "/old", "y.pdf", {1, 1, 1}},
                          {StoreChange::Kind::Owed, "/kept", "z.pdf", {}}}),
            std::nullopt);
  auto owed = store->ForgetOtherDirs({"/kept"});
  ASSERT_TRUE(owed.has_value());
  EXPECT_THAT(*owed, ElementsAre("/old/x.pdf"));
  EXPECT_EQ(*store->Load("/old"), std::nullopt);
  EXPECT_EQ((*store->Load("/kept"))->size(), 1u);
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
           for (int i = 0; i < 2000; ++i) many.push_back({"f" + std::to_string(i) + ".pdf", {1, 2, 3}});
           ASSERT_EQ(s->RecordNew("/d", many), std::nullopt);
           ASSERT_EQ(s->Sync(), std::nullopt);
         }
         fs::remove(p + "-wal");
         fs::resize_file(p, fs::file_size(p) / 2 + 100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    EXPECT_TRUE(ReadFile(aside) == before) << "the store moved aside was changed";
    EXPECT_NE(all[0]["error"], "");
  }
}

TEST_F(StateStoreTest, StoreThatCannotBeMadeOnDiskLivesInMemoryForTheRun) {
  WriteFile(root / "blocked", "a file where the store's directory should be");
  const std::string p = (root / "blocked/state.db").string();
  auto store = StateStore::Open(p, records.logger());
  EXPECT_EQ(store->Path(), ":memory:");
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/d", "a.pdf", {}}}), std::nullopt);
  EXPECT_EQ((*store->Load("/d"))->size(), 1u);
  const auto all = records.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["level"], "ERROR");
  EXPECT_EQ(all[0]["msg"], "State store cannot be used; what is owed is kept in memory for this run only");
  EXPECT_EQ(all[0]["path"], p);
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
    EXPECT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'refused.pdf' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  EXPECT_NE(store->RecordNew("/a", {{"ok.pdf", {1, 1, 1}}, {"refused.pdf", {2, 2, 2}}}), std::nullopt);
  EXPECT_EQ(*store->Load("/a"), std::nullopt);  // never recorded: still new
  // The next directory may get the same row id the rolled-back one had.
  ASSERT_EQ(store->Apply({{StoreChange::Kind::Owed, "/b", "b.pdf", {}}}), std::nullopt);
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
