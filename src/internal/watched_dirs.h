#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/debouncer.h"
#include "internal/ledger.h"
#include "internal/validate.h"
#include "platform/dir_handle.h"
#include "platform/dir_listing.h"
#include "platform/file_identity.h"
#include "platform/log.h"
#include "platform/watcher.h"

namespace tolv::internal {

// The daemon's two watched directories, kept in step with the ledger of owed files: it picks up what
// an earlier run left and what arrived while no daemon watched, rescans after the kernel dropped
// events, and follows a directory that is deleted, moved away or unmounted until it is back. Used by
// the event loop's thread only.
class WatchedDirs {
 public:
  // Whether the file at a path is one the daemon sends; only those are owed and picked up.
  using IsRouted = std::function<bool(std::string_view filePath)>;

  // routed: the daemon's routing. held: the daemon's watched directories as taken up at start, each
  // watched through its descriptor; a directory that comes back is opened again and replaced there,
  // so uploads read from the new one.
  WatchedDirs(const Config& cfg, IsRouted routed, platform::Watcher& watcher, Ledger& ledger,
              Debouncer& debouncer, platform::Logger& log, std::shared_ptr<platform::dir::Registry> held);

  // At start, once both directories are watched: every owed file that still exists goes to the
  // debouncer as if it had just changed; a directory never seen before is recorded as it is.
  void Resume();

  // Takes one watch event: keeps the ledger in step with it and hands it to the debouncer.
  void Note(const platform::WatchEvent& ev);

  // After the kernel's event queue overflowed: every file new or changed since it was last sent is
  // handled as an event.
  void Rescan();

  // Checks that each directory is still watched and still the one its path leads to, and whether a
  // lost one is back. Cheap (each path walked as at start); the loop calls it every CheckEvery() and
  // as soon as a watch has ended.
  // Once the state store can be written again after a time in memory, both are compared with it; a
  // directory whose last comparison failed is compared again.
  void Check();

  // How long the loop may sleep before the next Check: a lost directory is looked for, and a failed
  // comparison tried again, every second.
  // While both are watched, the end of a watch reports most losses at once (a deletion, a move, an
  // unmount), so the check only catches what ends none (a file system mounted over a directory, a
  // path swapped higher up) and can be rare, keeping an idle daemon asleep.
  std::chrono::milliseconds CheckEvery() const;

  // Each directory by kind ("pdf", "json") and path as configured, and whether it is watched now
  // (false while it is gone).
  struct State {
    std::string kind;
    std::string configured;
    bool watching = true;
  };
  std::vector<State> States() const;

 private:
  struct Dir {
    std::string configured;  // as written in the configuration, for records
    std::string clean;
    std::string kind;  // "pdf" or "json", as the metrics name it
    bool watching = true;
    dev_t dev = 0;  // the directory being watched
    ino_t ino = 0;
    bool mountRoot = false;     // a file system of its own is mounted there
    bool compareAgain = false;  // its last comparison failed: tried again at each check
  };

  // Compares one directory with the store; hands the owed files to the debouncer. perFile: one
  // record per file resumed (start, a directory back) instead of a count (rescan).
  std::size_t pickUp(Dir& d, bool perFile);
  void lost(Dir& d);
  void back(Dir& d, const platform::dir::Handle& now);

  const IsRouted routed_;
  platform::Watcher& watcher_;
  Ledger& ledger_;
  Debouncer& debouncer_;
  platform::Logger& log_;
  const std::shared_ptr<platform::dir::Registry> held_;
  std::vector<Dir> dirs_;
};

}  // namespace tolv::internal
