#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dir_listing.h"
#include "platform/error.h"
#include "platform/file_identity.h"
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

// Which directory stood at a watched path when it was last compared (its device and inode): an empty
// mount point standing in for a file system not mounted yet, or a directory made anew while the real
// one was moved away, is another place than the one whose files the store remembers.
struct DirPlace {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const DirPlace&) const = default;
};

// One change to the record of a file, given by its directory (as cleaned) and its name. Touched
// gives a finished record of the same inode and size id's times, and leaves any other as it is.
// The texts are the caller's, read only during the call that takes the change.
struct StoreChange {
  enum class Kind { Owed, Finished, Forget, Touched };
  Kind kind;
  std::string_view dir;
  std::string_view name;
  platform::FileIdentity id;  // Finished and Touched only
};

// The daemon's durable memory: per watched directory, the files it has finished and those it still
// owes. An SQLite database in WAL mode: commits append to the log without a sync, so a crash of the
// process loses nothing committed; Sync makes everything committed survive a power loss as well.
// When the store on disk cannot be written (a full disk, no permission, an I/O error, a lock held by
// someone else), it stays where it is and the store works in memory from what could be read of it,
// until Recover finds the disk usable again. Safe to use from several threads; every call runs under
// one lock.
class StateStore {
 public:
  // Opens or creates the store at path, creating its directory (mode 0700). A store that SQLite
  // finds damaged or that is of a format this program does not know is moved aside (ERROR naming
  // both paths) and a new one is made. On any other failure the store is left as it is, what it
  // holds is read into memory where that works, and the store lives in memory until Recover
  // succeeds (ERROR). Never fails: the daemon must not refuse to start because of its own
  // bookkeeping.
  static std::unique_ptr<StateStore> Open(const std::string& path, platform::Logger& log);

  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The directory's record, or nothing when the store has never seen the directory. Fails while
  // the store lives in memory without having been able to read the one on disk: nobody knows then
  // what the directory held.
  platform::Result<std::optional<DirSnapshot>> Load(const std::string& dir);

  // Records a directory seen for the first time with the files it holds, none of them owed.
  std::optional<platform::Error> RecordNew(const std::string& dir,
                                           const std::vector<platform::DirEntry>& files);

  // Applies the changes in one transaction, in order; directories are recorded as seen as needed.
  // lastDelivery, when given, replaces the time of the latest delivery in the same transaction.
  std::optional<platform::Error> Apply(const std::vector<StoreChange>& changes,
                                       std::optional<std::int64_t> lastDelivery = std::nullopt);

  // Whether dir is at place, as when it was last compared; true when that is not known (a store
  // written before places were kept, or one that lived in memory meanwhile). A place is kept as a
  // digest of its device and inode, so two places could in principle be taken for one; that only
  // lets records of files that are gone be forgotten, as they always were before places were kept.
  platform::Result<bool> AtSamePlace(const std::string& dir, DirPlace place);
  std::optional<platform::Error> SetPlace(const std::string& dir, DirPlace place);

  // When the latest delivery was (seconds since the epoch), or nothing when none was ever recorded.
  platform::Result<std::optional<std::int64_t>> LastDelivery();

  // Forgets every directory not in keep; gives the files still owed there ("<dir>/<name>"). Does
  // nothing while the store on disk could not be read: which directories it knows is unknown.
  platform::Result<std::vector<std::string>> ForgetOtherDirs(const std::vector<std::string>& keep);

  // Makes every committed change durable (syncs the log to disk).
  std::optional<platform::Error> Sync();

  // True while the store lives in memory because the one at Path() cannot be used.
  bool InMemory();

  // While InMemory: tries the store at Path() again. Once it can be written, what the memory holds
  // is written into it (all of it, or, when the store on disk could not be read before, merged into
  // what it holds), made durable, and the store works on disk again (INFO). True then, and false
  // while it is still in memory or was never there.
  bool Recover();

  // Where the store lives on disk.
  const std::string& Path() const { return path_; }

 private:
  struct Db;
  StateStore(std::string path, platform::Logger& log);
  platform::Result<long long> dirId(std::string_view dir, bool create);
  platform::Error sqlError(std::string_view what) const;
  platform::Error writeFailed();  // a write transaction failed: forgets the cached directory rows

  std::mutex mu_;
  const std::string path_;
  platform::Logger& log_;
  std::unique_ptr<Db> db_;  // guarded by mu_
  // The rows of the directories met so far: the watched ones, and rarely one no longer watched.
  std::vector<std::pair<std::string, long long>> dirIds_;  // guarded by mu_
  bool inMemory_ = false;                                  // guarded by mu_
  // In memory without what the store on disk holds: why it could not be read.
  std::optional<platform::Error> unread_;  // guarded by mu_
};

}  // namespace tolv::internal
