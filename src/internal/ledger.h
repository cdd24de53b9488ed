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
#include "internal/upload_outcome.h"
#include "platform/clock.h"
#include "platform/dir_handle.h"
#include "platform/dir_listing.h"
#include "platform/file_identity.h"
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
  // dirs: the watched directories, lexically cleaned; files elsewhere are not kept. held: the same
  // directories as taken up; a file is looked at only by its name inside them, never through a link.
  // The writer's waits (the gathering of a burst, the sync period) are measured on clock.
  Ledger(std::unique_ptr<StateStore> store, std::vector<std::string> dirs,
         std::shared_ptr<const platform::dir::Registry> held, platform::Logger& log,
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
  // An owed file not listed is gone, whoever holds it: no longer owed, and its task is told so.
  // Until a directory's first comparison is recorded in the store, the changes to its files are kept
  // back from it; a comparison that fails is to be tried again.
  // place: the directory that stands at dir now. The records of finished files that are not listed
  // are forgotten only when it is the directory of the last comparison: another one (an empty mount
  // point while the file system is not mounted yet, a directory made anew while the real one was
  // moved away) says nothing about the files of the one the store remembers, which would otherwise
  // all be sent again when it is back.
  platform::Result<Scan> Reconcile(const std::string& dir, std::vector<platform::DirEntry> listing,
                                   std::optional<DirPlace> place = std::nullopt);

  // Forgets directories that are no longer watched; gives the files they still owed.
  std::vector<std::string> ForgetUnwatched();

  // A routed file was created or written: owed until an upload of this or a later version settles.
  // beginsPeriod: the write begins a quiet period while the timer that ended the last one has begun
  // its run; the task that run is about to begin is then given a ticket already out of date, so
  // that the newer version goes to the timer restarted for it and never to that task.
  void Owe(const std::string& path, bool beginsPeriod = false);
  // The file was removed or moved away: its record goes, so the store grows with the directories
  // and not with the number of uploads. An owed file is no longer owed: there is nothing left to
  // send, and a task still running for it settles nothing.
  void Forget(const std::string& path);
  // The file's mode, owner or times changed. Nothing to send, but times are part of what tells a
  // sent file from a new version: a file still the same inode of the same size keeps its record
  // (finished, or the version its task took) with the times it has now, so a touch or a backup tool
  // restoring times does not make the next start send it again. A change of contents comes as a
  // write and is owed as usual.
  void Touched(const std::string& path);
  // An upload task is about to start for path: gives the ticket that Took and End need. Until the
  // task opens the file it sends whatever is there then, so a comparison meanwhile finds nothing
  // owed. A file that nobody owes and that is gone is not made owed by it.
  std::uint64_t Begin(const std::string& path);
  // An attempt of the task with this ticket opened the file to send it: id is the version it sends,
  // nothing when it could not open one. A later version is owed again by the next comparison.
  // Answers whether the task still has the file: not when a newer version was seen since (its own
  // task sends it) nor when a comparison found the file gone; then nothing is recorded. A file owed
  // by nobody (its removal was seen) is still the task's, which finds it gone.
  TaskStanding Took(const std::string& path, std::uint64_t ticket,
                    const std::optional<platform::FileIdentity>& id);
  // The task with this ticket has ended. A settled outcome finishes the file, as the version its last
  // attempt took, unless a newer version was seen meanwhile; any other outcome leaves it owed with no
  // task on it, so the next comparison (the directory coming back, a rescan, the next start) hands it
  // out again.
  void End(const std::string& path, std::uint64_t ticket, UploadOutcome outcome);

  // Files owed now.
  std::size_t Owed();

  // How many files are owed, and since when the one owed longest is (steady clock; nothing when none
  // is). A file stays owed through every task that does not settle it and every newer version.
  struct Owing {
    std::size_t files = 0;
    std::optional<std::chrono::steady_clock::time_point> oldestSince;
  };
  Owing Summary();

  // When the latest delivery was (seconds since the epoch; 0: never), as kept in the store across
  // restarts. A delivery reaches the store with the writer's next round.
  std::int64_t LastDelivery();

  // Runs fn on the writer thread between two rounds, so whoever asks learns that the thread is not
  // stuck (in a sync on a failing disk, say). Any thread; dropped once the writer has stopped.
  void Post(std::function<void()> fn);

  // True once after the state store, kept in memory since it could not be used, has been written
  // again: the directories are to be compared with it once more, since a comparison made while it
  // could not be read found nothing.
  bool StoreBack();

  // Writes everything pending, syncs the store and stops the writer. Later changes stay in memory.
  void Close();

 private:
  // Who will settle an owed file.
  enum class Holder {
    Timer,   // seen changing or handed out by a comparison: a debounce timer will start a task
    Task,    // a task took a version of it
    Nobody,  // its task ended without settling it
  };
  struct OwedFile {
    std::uint64_t ticket = 0;
    Holder holder = Holder::Timer;
    bool taken = false;          // an attempt of the task has opened it, or tried to
    bool beganAfterRun = false;  // Timer: a write began a new period after the last one's run began
    std::optional<platform::FileIdentity> id;  // the version the task took; none if no file was there
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();  // owed without a break
  };
  struct Pending {
    StoreChange::Kind kind;
    platform::FileIdentity id;
  };

  const std::string* dirOf(const std::string& path) const;
  std::optional<platform::FileIdentity> identify(const std::string& path) const;
  template <typename Path>
  void queue(Path&& path, Pending change);  // with mu_ held
  void run();
  bool writePending();                    // with writeMu_ held; true when something was written
  void recorded(const std::string& dir);  // with writeMu_ held
  static Pending laidOver(const Pending& older, const Pending& newer);

  std::unique_ptr<StateStore> store_;
  const std::vector<std::string> dirs_;
  const std::shared_ptr<const platform::dir::Registry> held_;
  platform::Logger& log_;
  const std::chrono::milliseconds syncEvery_;
  platform::Clock& clock_;

  std::mutex mu_;  // guards everything below up to writeMu_
  std::condition_variable_any wake_;
  std::unordered_map<std::string, OwedFile> owed_;
  std::unordered_map<std::string, Pending> pending_;  // by path: the latest change not yet written
  // Files a comparison found gone while a timer or task held them, with that holder's ticket, until
  // its task ends or a new version comes: the task ends without sending. Almost always empty.
  std::unordered_map<std::string, std::uint64_t> dropped_;
  std::uint64_t nextTicket_ = 0;
  bool stopping_ = false;
  std::int64_t lastDelivery_ = 0;   // seconds since the epoch; 0: never
  bool deliveryUnwritten_ = false;  // lastDelivery_ is newer than the store's
  std::vector<std::function<void()>> posted_;

  std::mutex writeMu_;  // one writer at a time: the thread, or a reconcile that needs the store current
  std::unordered_map<std::string, Pending> writing_;  // the batch being written; guarded by writeMu_
  // Per directory (as in dirs_): its first comparison is recorded in the store. Until then its
  // changes wait in unrecorded_, so that the run's own changes never make the store know a directory
  // whose files it has not recorded. Both guarded by writeMu_.
  std::vector<char> recorded_;
  std::unordered_map<std::string, Pending> unrecorded_;
  std::atomic<bool> failing_{false};    // a write failed and was reported; retried once per sync period
  std::atomic<bool> storeBack_{false};  // the store works on disk again after a time in memory
  std::thread writer_;                  // last: starts after everything else is ready
};

}  // namespace tolv::internal
