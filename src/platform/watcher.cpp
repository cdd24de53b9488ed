/*
 * Turns inotify records into events that carry a path. Add registers a directory with the kernel
 * and files its path in dirs_ under the watch descriptor; Read fetches one buffer of records, and
 * dispatch looks up each descriptor and calls onEvent once for each path filed there. Entries
 * leave dirs_ through Remove, Close or a record that ends the watch, and only the last of these
 * raises ended_. After Close, Add returns an error and Read returns Ended.
 */
#include "platform/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/path.h"

namespace tolv::platform {

namespace {

// Must hold at least one record with the longest file name, or read fails with EINVAL.
constexpr std::size_t kReadBufferSize = 64 * 1024;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;

// A rename between two watched directories shows as Rename on the old path and Create on the new
// one. Unmount and ignored records map to no operation.
Ops opsOf(std::uint32_t mask) {
  Ops ops;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops = ops | Op::Create;
  if (mask & IN_MODIFY) ops = ops | Op::Write;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops = ops | Op::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops = ops | Op::Rename;
  if (mask & IN_ATTRIB) ops = ops | Op::Chmod;
  return ops;
}

// The kernel's reasons are accurate but do not say which knob to turn; operators need that.
std::string withLimitHint(std::string msg, int errnum) {
  if (errnum == ENOSPC)
    msg +=
        " (the per-user limit of inotify watches is reached; raise the sysctl fs.inotify.max_user_watches)";
  else if (errnum == EMFILE)
    msg +=
        " (the per-user limit of inotify instances or the open-file limit is reached; raise the sysctl "
        "fs.inotify.max_user_instances or the service's LimitNOFILE)";
  return msg;
}

}  // namespace

std::string Ops::String() const {
  struct Name {
    Op op;
    std::string_view text;
  };
  static constexpr Name kOrder[] = {{Op::Create, "CREATE"},
                                    {Op::Remove, "REMOVE"},
                                    {Op::Write, "WRITE"},
                                    {Op::Rename, "RENAME"},
                                    {Op::Chmod, "CHMOD"}};
  std::string out;
  for (const auto& [op, text] : kOrder) {
    if (!Has(op)) continue;
    if (!out.empty()) out += '|';
    out += text;
  }
  return out.empty() ? "[no events]" : out;
}

Result<std::unique_ptr<Watcher>> Watcher::New() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return std::unexpected(Error(withLimitHint("inotify_init1: " + ErrnoText(err), err)));
  }
  auto w = std::unique_ptr<Watcher>(new Watcher(fd));
  w->buf_ = std::make_unique<char[]>(kReadBufferSize);
  return w;
}

Watcher::~Watcher() {
  Close();
}

void Watcher::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Makes a second Close, such as the destructor's, do nothing. Closing the descriptor has already
  // ended the kernel's watches, so they need no removal one by one.
  fd_ = -1;
  dirs_.clear();
}

std::optional<Error> Watcher::Add(std::string_view dir) {
  const std::string clean = path::Clean(dir);
  return addWatch(clean, clean);
}

std::optional<Error> Watcher::Add(int dirFd, std::string_view dir) {
  // The kernel resolves a descriptor's entry in /proc to the open directory itself, never by its name.
  const std::string target = "/proc/self/fd/" + std::to_string(dirFd);
  // The watch follows the open directory even if its path now leads elsewhere; dir serves only as
  // the name that events carry.
  return addWatch(target, path::Clean(dir));
}

std::optional<Error> Watcher::addWatch(const std::string& target, std::string clean) {
  if (fd_ < 0) return Error("inotify_add_watch " + clean + ": watcher is closed");
  // IN_ONLYDIR makes the call fail for a path that is not a directory.
  const int wd = inotify_add_watch(fd_, target.c_str(), kWatchMask | IN_ONLYDIR);
  if (wd < 0) {
    const int err = errno;
    return Error(withLimitHint(Error::FromErrno("inotify_add_watch", clean, err).message(), err));
  }
  // The kernel returns the same descriptor for a directory it already watches, so two paths to one
  // directory share this entry. Adding the same path again changes nothing.
  auto& paths = dirs_[wd];
  if (std::find(paths.begin(), paths.end(), clean) == paths.end()) paths.push_back(std::move(clean));
  return std::nullopt;
}

void Watcher::Remove(std::string_view dir) {
  const std::string clean = path::Clean(dir);
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    auto& paths = it->second;
    auto p = std::find(paths.begin(), paths.end(), clean);
    if (p == paths.end()) continue;
    paths.erase(p);
    // The kernel's watch is shared by the paths in the entry, so it ends with the last of them.
    if (paths.empty()) {
      inotify_rm_watch(fd_, it->first);
      dirs_.erase(it);
    }
    return;
  }
}

bool Watcher::Watching(std::string_view dir) const {
  const std::string clean = path::Clean(dir);
  for (const auto& [wd, paths] : dirs_)
    if (std::find(paths.begin(), paths.end(), clean) != paths.end()) return true;
  return false;
}

Watcher::ReadStatus Watcher::Read(const std::function<void(const WatchEvent&)>& onEvent,
                                  const std::function<void(const Error&)>& onError) {
  if (fd_ < 0) return ReadStatus::Ended;
  ssize_t n;
  do {
    n = ::read(fd_, buf_.get(), kReadBufferSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The descriptor is non-blocking, and EAGAIN only means that no records are waiting.
    if (errno == EAGAIN) return ReadStatus::Ok;
    if (errno == EBADF) return ReadStatus::Ended;
    onError(Error::FromErrno("read", "inotify", errno));
    return ReadStatus::Ok;
  }
  if (n == 0) return ReadStatus::Ended;

  std::size_t off = 0;
  const auto total = static_cast<std::size_t>(n);
  while (off + sizeof(inotify_event) <= total) {
    inotify_event ev;
    // Copied out because the char buffer promises no alignment for the struct.
    std::memcpy(&ev, buf_.get() + off, sizeof ev);
    const char* name = buf_.get() + off + sizeof ev;
    const std::size_t nameLen = std::min<std::size_t>(ev.len, total - off - sizeof ev);
    // ev.len includes the NUL padding after the name. With a 16-byte header and "a.txt" padded to
    // 16, off moves by 32 while the name passed on has 5 characters.
    off += sizeof ev + ev.len;
    // An overflow record belongs to no watch, so it has to be handled before the lookup by
    // descriptor.
    if (ev.mask & IN_Q_OVERFLOW) {
      ++overflows_;
      onError(
          Error("inotify event queue overflowed; events were lost (raise the sysctl "
                "fs.inotify.max_queued_events)"));
      continue;
    }
    dispatch(ev.wd, ev.mask, std::string_view(name, ::strnlen(name, nameLen)), onEvent);
  }
  return ReadStatus::Ok;
}

void Watcher::dispatch(int wd, std::uint32_t mask, std::string_view name,
                       const std::function<void(const WatchEvent&)>& onEvent) {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;  // a watch already given up; the kernel may still flush its queue
  const Ops ops = opsOf(mask);
  if (!ops.Empty()) {
    for (const std::string& dir : it->second) {
      WatchEvent ev{dir, ops};
      // A record about the watched directory itself has no name, and its event carries the
      // directory's path alone.
      if (!name.empty()) {
        ev.path += '/';
        ev.path += name;
      }
      onEvent(ev);
    }
  }
  // The kernel ends the watch of a deleted directory and of every directory on a file system being
  // unmounted (IN_UNMOUNT, then IN_IGNORED), but keeps following a moved one, which is no longer the
  // configured directory: that watch is ended here.
  if (mask & IN_MOVE_SELF) inotify_rm_watch(fd_, wd);
  // A deleted directory sends IN_DELETE_SELF and then IN_IGNORED; the first erases the entry and
  // the second finds none, so ended_ rises once. It counts watches, not paths, and a watch given
  // up through Remove is not counted.
  if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) && dirs_.erase(wd) != 0) ++ended_;
}

}  // namespace tolv::platform
