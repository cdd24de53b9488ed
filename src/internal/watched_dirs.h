#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/debouncer.h"
#include "internal/ledger.h"
#include "internal/validate.h"
#include "platform/dir_handle.h"
#include "platform/dir_listing.h"
#include "platform/log.h"
#include "platform/watcher.h"

namespace tolv::internal {

// The daemon's two watched directories, kept in step with the ledger of owed files: it picks up what
// an earlier run left and what arrived while no daemon watched, rescans after the kernel dropped
// events, and follows a directory that is deleted, moved away or unmounted until it is back. Used by
// the event loop's thread only.
class WatchedDirs {
 public:
  // held: the daemon's open watched directories, when it holds them; a directory that comes back is
  // opened again and replaced there, so uploads read from the new one.
  WatchedDirs(const Config& cfg, platform::Watcher& watcher, Ledger& ledger, Debouncer& debouncer,
              platform::Logger& log, std::shared_ptr<platform::dir::Registry> held = nullptr);

  // At start, once both directories are watched: every owed file that still exists goes to the
  // debouncer as if it had just changed; a directory never seen before is recorded as it is.
  void Resume();

  // Keeps the ledger in step with one watch event, before the debouncer gets it.
  void Note(const platform::WatchEvent& ev);

  // After the kernel's event queue overflowed: every file new or changed since it was last sent is
  // handled as an event.
  void Rescan();

  // Checks that each directory is still the one watched, and whether a lost one is back. Cheap
  // (a stat per directory); the loop calls it every CheckEvery() and after a directory's own event.
  // Once the state store can be written again after a time in memory, both are compared with it.
  void Check();

  // How long the loop may sleep before the next Check: a lost directory is looked for every second.
  // While both are watched their own events report most losses at once, so the check only catches
  // what sends none (an unmount, a removal while a descriptor holds the directory) and can be rare,
  // keeping an idle daemon asleep.
  std::chrono::milliseconds CheckEvery() const;

 private:
  struct Dir {
    std::string configured;  // as written in the configuration, for records
    std::string clean;
    std::string ext;  // the routed extension, lower case
    bool watching = true;
    platform::DirIdentity identity;  // of the directory being watched
    bool mountRoot = false;          // a file system of its own is mounted there
  };

  // Compares one directory with the store; hands the owed files to the debouncer. perFile: one
  // record per file resumed (start, a directory back) instead of a count (rescan).
  std::size_t pickUp(const Dir& d, bool perFile);
  void lost(Dir& d);
  void back(Dir& d, const platform::DirIdentity& id);

  const Config cfg_;
  platform::Watcher& watcher_;
  Ledger& ledger_;
  Debouncer& debouncer_;
  platform::Logger& log_;
  const std::shared_ptr<platform::dir::Registry> held_;
  std::vector<Dir> dirs_;
};

}  // namespace tolv::internal
