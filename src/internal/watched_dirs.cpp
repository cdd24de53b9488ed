#include "internal/watched_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/path.h"

namespace tolv::internal {

namespace {

// Whether dir is the root of a file system mounted on its parent's. After an unmount the path names
// the empty mount point, which is not the watched directory coming back.
bool isMountRoot(const platform::dir::Handle& dir) {
  struct stat parent {};
  return ::fstatat(dir.fd.get(), "..", &parent, AT_SYMLINK_NOFOLLOW) == 0 && parent.st_dev != dir.dev;
}

}  // namespace

WatchedDirs::WatchedDirs(const Config& cfg, IsRouted routed, platform::Watcher& watcher, Ledger& ledger,
                         Debouncer& debouncer, platform::Logger& log,
                         std::shared_ptr<platform::dir::Registry> held)
    : routed_(std::move(routed)),
      watcher_(watcher),
      ledger_(ledger),
      debouncer_(debouncer),
      log_(log),
      held_(std::move(held)) {
  for (const auto& [configured, kind] : {std::pair{cfg.PdfDir, "pdf"}, std::pair{cfg.JsonDir, "json"}}) {
    Dir d;
    d.configured = configured;
    d.kind = kind;
    d.clean = platform::path::Clean(configured);
    if (const auto taken = held_->Get(d.clean)) {
      d.dev = taken->dev;
      d.ino = taken->ino;
    }
    if (const auto now = held_->Verified(d.clean)) d.mountRoot = isMountRoot(*now);
    dirs_.push_back(std::move(d));
  }
}

std::size_t WatchedDirs::pickUp(Dir& d, bool perFile) {
  const auto routed = [&](std::string_view name) { return routed_(platform::path::Join(d.clean, name)); };
  // Through the directory as taken up, so only what is inside it is ever looked at.
  auto dir = held_->Verified(d.clean);
  auto listing = dir ? platform::ListRegularFilesAt(dir->fd.get(), d.clean, routed)
                     : platform::Result<std::vector<platform::DirEntry>>(std::unexpected(dir.error()));
  auto scan = listing ? ledger_.Reconcile(d.clean, std::move(*listing), DirPlace{dir->dev, dir->ino})
                      : platform::Result<Ledger::Scan>(std::unexpected(listing.error()));
  if (!scan) {
    // Reported once, not at every retry.
    if (!d.compareAgain)
      log_.Error("Failed to compare directory with the state store",
                 {{"path", d.configured}, {"error", scan.error().message()}});
    d.compareAgain = true;
    return 0;
  }
  d.compareAgain = false;
  for (const auto& path : scan->vanished)
    log_.Info("Dropping upload of file that no longer exists", {{"file", path}});
  for (const auto& path : scan->owed) {
    if (perFile) log_.Info("Resuming upload of file left from an earlier run", {{"file", path}});
    debouncer_.Handle({path, platform::Op::Create});
  }
  return scan->owed.size();
}

void WatchedDirs::Resume() {
  for (const auto& path : ledger_.ForgetUnwatched())
    log_.Info("Dropping upload of file in a directory no longer watched", {{"file", path}});
  for (auto& d : dirs_) pickUp(d, true);
}

void WatchedDirs::Note(const platform::WatchEvent& ev) {
  // A directory's own events end its watch when they mean it is gone; the loop checks it then.
  const bool own = std::any_of(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return ev.path == d.clean; });
  if (own || !routed_(ev.path)) {
    debouncer_.Handle(ev);
    return;
  }
  if (ev.ops.Has(platform::Op::Create)) {
    // Also a file made again after its removal was seen, within the same quiet period.
    ledger_.Owe(ev.path);
    debouncer_.Handle(ev);
  } else if (ev.ops.Has(platform::Op::Write)) {
    // Owed when its quiet period begins, before the timer that ends the period is set; the writes
    // after that in the same period find it owed already.
    debouncer_.Handle(ev, [&] { ledger_.Owe(ev.path, true); });
  } else if (ev.ops.Has(platform::Op::Remove) || ev.ops.Has(platform::Op::Rename)) {
    ledger_.Forget(ev.path);
  } else if (ev.ops.Has(platform::Op::Chmod)) {
    ledger_.Touched(ev.path);
  }
}

void WatchedDirs::Rescan() {
  std::size_t found = 0;
  for (auto& d : dirs_)
    if (d.watching) found += pickUp(d, false);
  log_.Warn("Events were lost; rescanned the watched directories", {{"files", found}});
}

std::chrono::milliseconds WatchedDirs::CheckEvery() const {
  for (const auto& d : dirs_)
    if (!d.watching || d.compareAgain) return std::chrono::seconds(1);
  return std::chrono::seconds(5);
}

std::vector<WatchedDirs::State> WatchedDirs::States() const {
  std::vector<State> states;
  for (const auto& d : dirs_) states.push_back({d.kind, d.configured, d.watching});
  return states;
}

void WatchedDirs::Check() {
  const bool storeBack = ledger_.StoreBack();
  for (auto& d : dirs_)
    if (d.watching && (storeBack || d.compareAgain)) pickUp(d, true);
  for (auto& d : dirs_) {
    // Walked as at start: a path that now leads through a link root does not own leads nowhere.
    auto now = platform::dir::OpenDir(d.configured);
    // A watch can end while the path still leads to a directory of the same numbers: a file system
    // unmounted and mounted again.
    if (d.watching && (!watcher_.Watching(d.clean) || !now || now->dev != d.dev || now->ino != d.ino))
      lost(d);
    // Not else: a directory replaced at once (removed and made again, remounted) is lost and back in
    // one go.
    if (!d.watching && now) {
      if (d.mountRoot && !isMountRoot(*now)) continue;  // the bare mount point
      back(d, *now);
    }
  }
}

void WatchedDirs::lost(Dir& d) {
  watcher_.Remove(d.clean);
  d.watching = false;
  log_.Error("Watched directory is gone; waiting for it to come back", {{"path", d.configured}});
}

void WatchedDirs::back(Dir& d, const platform::dir::Handle& now) {
  // Watch first, then compare: a file that arrives in between is seen by both, never by neither.
  // Watched through the descriptor the check opened, so the directory watched is the one checked,
  // whatever is renamed or linked meanwhile; until it can be watched it is tried again at each check.
  if (watcher_.Add(now.fd.get(), d.clean)) return;
  held_->Set(now);
  d.watching = true;
  d.dev = now.dev;
  d.ino = now.ino;
  log_.Info("Watching directory again", {{"path", d.configured}});
  pickUp(d, true);
}

}  // namespace tolv::internal
