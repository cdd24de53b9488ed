#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/state_store.h"
#include "internal/uploader.h"
#include "platform/clock.h"
#include "platform/dir_listing.h"
#include "platform/log.h"

namespace tolv::internal {

// The daemon's bookkeeping of the files it owes: every routed file seen changing stays owed until
// an upload task settles it (delivered, quarantined, or kept in place with quarantine off). The
// table lives in memory and is written behind to the state store by one writer thread, which
// commits whatever has gathered as soon as it can and syncs the store at least once per second of
// activity. So the event loop and the upload engine never wait for the disk, a killed process loses
// nothing it had handed to the writer, and a power loss loses at most the last second, which only
// ever causes re-sends: a file whose record is lost is found again by comparing its directory with
// the store.
class Ledger {
 public:
  // dirs: the watched directories, lexically cleaned; files elsewhere are not kept.
  // The writer's waits (the gathering of a burst, the sync period) are measured on clock.
  Ledger(std::unique_ptr<StateStore> store, std::vector<std::string> dirs, platform::Logger& log,
         std::chrono::milliseconds syncEvery = std::chrono::seconds(1),
         platform::Clock& clock = platform::SteadyClock());
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // What comparing a directory with the store found.
  struct Scan {
    bool firstSight = false;            // never seen before: recorded as it is, nothing owed
    std::vector<std::string> owed;      // files to upload ("<dir>/<name>"), now owed, in name order
    std::vector<std::string> vanished;  // files owed from before that no longer exist: dropped
  };
  // Compares the files found in dir (its routed regular files, as listed now) with the store. A file
  // is owed when it was owed before, or is new or changed (inode, size or modification time) since it
  // was last finished, unless an upload of this very version is already under way or about to start.
  platform::Result<Scan> Reconcile(const std::string& dir, std::vector<platform::DirEntry> listing);

  // Forgets directories that are no longer watched; gives the files they still owed.
  std::vector<std::string> ForgetUnwatched();

  // A routed file was created or written: owed until an upload of this or a later version settles.
  void Owe(const std::string& path);
  // The file was removed or moved away: a finished file's record goes, so the store grows with the
  // directories and not with the number of uploads. An owed one stays until its task ends.
  void Forget(const std::string& path);
  // An upload task is about to start for path: takes the version it will send (the file as it is
  // now) and gives the ticket that End needs.
  std::uint64_t Begin(const std::string& path);
  // The task with this ticket has ended. A settled outcome finishes the file unless a newer version
  // was seen meanwhile; any other outcome leaves it owed.
  void End(const std::string& path, std::uint64_t ticket, UploadOutcome outcome);

  // Files owed now.
  std::size_t Owed();

  // Writes everything pending, syncs the store and stops the writer. Later changes stay in memory.
  void Close();

 private:
  struct OwedFile {
    std::uint64_t ticket = 0;
    bool begun = false;                        // a task took this version
    std::optional<platform::FileIdentity> id;  // the version it took; none if no file was there
  };
  struct Pending {
    StoreChange::Kind kind;
    platform::FileIdentity id;
  };

  const std::string* dirOf(const std::string& path) const;
  void queue(const std::string& path, Pending change);  // with mu_ held
  void run();
  bool writePending();  // with writeMu_ held; true when something was written

  std::unique_ptr<StateStore> store_;
  const std::vector<std::string> dirs_;
  platform::Logger& log_;
  const std::chrono::milliseconds syncEvery_;
  platform::Clock& clock_;

  std::mutex mu_;  // guards everything below up to writeMu_
  std::condition_variable_any wake_;
  std::unordered_map<std::string, OwedFile> owed_;
  std::unordered_map<std::string, Pending> pending_;  // by path: the latest change not yet written
  std::uint64_t nextTicket_ = 0;
  bool stopping_ = false;

  std::mutex writeMu_;  // one writer at a time: the thread, or a reconcile that needs the store current
  std::atomic<bool> failing_{false};  // a write failed and was reported; retried once per sync period
  std::thread writer_;                // last: starts after everything else is ready
};

}  // namespace tolv::internal
