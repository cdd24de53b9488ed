#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dir_listing.h"
#include "platform/error.h"
#include "platform/log.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolv::internal {

// What the store remembers of one file of a watched directory.
struct StoredFile {
  // The file as it was when it was finished (or first seen, for a file that was there before the
  // daemon ever watched its directory); nothing for an owed file that was never looked at.
  std::optional<platform::FileIdentity> id;
  bool owed = false;  // seen changing and not yet finished
};
using DirSnapshot = std::unordered_map<std::string, StoredFile>;  // by file name

// One change to the record of a file, given by its directory (as cleaned) and its name.
struct StoreChange {
  enum class Kind { Owed, Finished, Forget };
  Kind kind;
  std::string dir;
  std::string name;
  platform::FileIdentity id;  // Finished only
};

// The daemon's durable memory: per watched directory, the files it has finished and those it still
// owes. An SQLite database in WAL mode: commits append to the log without a sync, so a crash of the
// process loses nothing committed; Sync makes everything committed survive a power loss as well.
// Safe to use from several threads; every call runs under one lock.
class StateStore {
 public:
  // Opens or creates the store at path, creating its directory (mode 0700). A store that cannot be
  // read is moved aside (ERROR naming both paths) and a new one is made; if none can be made there,
  // the store lives in memory for this run (ERROR). Never fails: the daemon must not refuse to start
  // because of its own bookkeeping.
  static std::unique_ptr<StateStore> Open(const std::string& path, platform::Logger& log);

  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The directory's record, or nothing when the store has never seen the directory.
  platform::Result<std::optional<DirSnapshot>> Load(const std::string& dir);

  // Records a directory seen for the first time with the files it holds, none of them owed.
  std::optional<platform::Error> RecordNew(const std::string& dir,
                                           const std::vector<platform::DirEntry>& files);

  // Applies the changes in one transaction, in order; directories are recorded as seen as needed.
  std::optional<platform::Error> Apply(const std::vector<StoreChange>& changes);

  // Forgets every directory not in keep; gives the files still owed there ("<dir>/<name>").
  platform::Result<std::vector<std::string>> ForgetOtherDirs(const std::vector<std::string>& keep);

  // Makes every committed change durable (syncs the log to disk).
  std::optional<platform::Error> Sync();

  // Where the store lives (":memory:" when it could not be opened on disk).
  const std::string& Path() const { return path_; }

 private:
  struct Db;
  StateStore(std::string path, std::unique_ptr<Db> db);
  platform::Result<long long> dirId(const std::string& dir, bool create);
  platform::Error sqlError(std::string_view what) const;
  platform::Error writeFailed();  // a write transaction failed: forgets the cached directory rows

  std::mutex mu_;
  const std::string path_;
  std::unique_ptr<Db> db_;
  std::unordered_map<std::string, long long> dirIds_;  // guarded by mu_
};

}  // namespace tolv::internal
