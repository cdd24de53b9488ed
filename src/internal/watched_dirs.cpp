#include "internal/watched_dirs.h"

#include <cctype>

#include "internal/daemon.h"
#include "platform/path.h"

namespace tolv::internal {

namespace {

bool hasExt(std::string_view name, std::string_view ext) {
  const std::string_view e = platform::path::Ext(name);
  if (e.size() != ext.size()) return false;
  for (std::size_t i = 0; i < e.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(e[i])) != ext[i]) return false;
  return true;
}

// Whether the directory at path is the root of a file system mounted on its parent's. After an
// unmount the path names the empty mount point, which is not the watched directory coming back.
bool isMountRoot(const std::string& path, const platform::DirIdentity& id) {
  const auto parent = platform::DirectoryIdentity(path + "/..");
  return parent && parent->dev != id.dev;
}

}  // namespace

WatchedDirs::WatchedDirs(const Config& cfg, platform::Watcher& watcher, Ledger& ledger, Debouncer& debouncer,
                         platform::Logger& log, std::shared_ptr<platform::dir::Registry> held)
    : cfg_(cfg),
      watcher_(watcher),
      ledger_(ledger),
      debouncer_(debouncer),
      log_(log),
      held_(std::move(held)) {
  for (const auto& [configured, ext] : {std::pair{cfg.PdfDir, ".pdf"}, std::pair{cfg.JsonDir, ".json"}}) {
    Dir d;
    d.configured = configured;
    d.clean = platform::path::Clean(configured);
    d.ext = ext;
    if (auto id = platform::DirectoryIdentity(d.clean)) {
      d.identity = *id;
      d.mountRoot = isMountRoot(d.clean, *id);
    }
    dirs_.push_back(std::move(d));
  }
}

std::size_t WatchedDirs::pickUp(const Dir& d, bool perFile) {
  const auto routed = [&](std::string_view name) { return hasExt(name, d.ext); };
  // Through the directory as taken up when there is one, so only what is inside it is ever looked at.
  platform::Result<std::vector<platform::DirEntry>> listing;
  if (held_) {
    auto dir = held_->Verified(d.clean);
    listing = dir ? platform::ListRegularFilesAt(dir->fd.get(), d.clean, routed)
                  : platform::Result<std::vector<platform::DirEntry>>(std::unexpected(dir.error()));
  } else {
    listing = platform::ListRegularFiles(d.clean, routed);
  }
  auto scan = listing ? ledger_.Reconcile(d.clean, std::move(*listing))
                      : platform::Result<Ledger::Scan>(std::unexpected(listing.error()));
  if (!scan) {
    log_.Error("Failed to compare directory with the state store",
               {{"path", d.configured}, {"error", scan.error().message()}});
    return 0;
  }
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
  for (const auto& d : dirs_) pickUp(d, true);
}

void WatchedDirs::Note(const platform::WatchEvent& ev) {
  for (const auto& d : dirs_) {
    if (ev.path == d.clean) {
      if (ev.ops.Has(platform::Op::Remove) || ev.ops.Has(platform::Op::Rename)) Check();
      return;
    }
  }
  if (!resolveTargetURL(ev.path, cfg_).routed) return;
  if (ev.ops.Has(platform::Op::Create) || ev.ops.Has(platform::Op::Write))
    ledger_.Owe(ev.path);
  else if (ev.ops.Has(platform::Op::Remove) || ev.ops.Has(platform::Op::Rename))
    ledger_.Forget(ev.path);
}

void WatchedDirs::Rescan() {
  std::size_t found = 0;
  for (const auto& d : dirs_)
    if (d.watching) found += pickUp(d, false);
  log_.Warn("Events were lost; rescanned the watched directories", {{"files", found}});
}

std::chrono::milliseconds WatchedDirs::CheckEvery() const {
  for (const auto& d : dirs_)
    if (!d.watching) return std::chrono::seconds(1);
  return std::chrono::seconds(5);
}

void WatchedDirs::Check() {
  if (ledger_.StoreBack()) {
    for (const auto& d : dirs_)
      if (d.watching) pickUp(d, true);
  }
  for (auto& d : dirs_) {
    const auto id = platform::DirectoryIdentity(d.clean);
    if (d.watching) {
      if (!id || *id != d.identity) lost(d);
    }
    // Not else: a directory replaced at once (removed and made again) is lost and back in one go.
    if (!d.watching && id) {
      if (d.mountRoot && !isMountRoot(d.clean, *id)) continue;  // the bare mount point
      back(d, *id);
    }
  }
}

void WatchedDirs::lost(Dir& d) {
  watcher_.Remove(d.clean);
  d.watching = false;
  log_.Error("Watched directory is gone; waiting for it to come back", {{"path", d.configured}});
}

void WatchedDirs::back(Dir& d, const platform::DirIdentity& id) {
  // Watch first, then compare: a file that arrives in between is seen by both, never by neither.
  // Opened as at start, so a link planted meanwhile by someone else is not followed; until it can be
  // opened and watched it is tried again at each check.
  platform::DirIdentity found = id;
  if (held_) {
    auto opened = platform::dir::OpenDir(d.configured);
    if (!opened) return;
    found = {opened->dev, opened->ino};
    if (watcher_.Add(d.clean)) return;
    held_->Set(*opened);
  } else if (watcher_.Add(d.clean)) {
    return;
  }
  d.watching = true;
  d.identity = found;
  log_.Info("Watching directory again", {{"path", d.configured}});
  pickUp(d, true);
}

}  // namespace tolv::internal
