#include "platform/dir_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mkdir_all.h"
#include "platform/path.h"

namespace tolv::platform::dir {

namespace {

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// One element still to walk; those that come from a link's target are not part of the path as
// given, so errors keep naming the element of the given path that led to them.
struct Elem {
  std::string name;
  bool given;
};

void appendElems(std::deque<Elem>& out, std::string_view p, bool given, bool atFront) {
  std::vector<Elem> elems;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view e = p.substr(pos, end - pos);
    if (!e.empty() && e != ".") elems.push_back({std::string(e), given});
    pos = end + 1;
  }
  if (atFront) {
    out.insert(out.begin(), elems.begin(), elems.end());
  } else {
    out.insert(out.end(), elems.begin(), elems.end());
  }
}

std::string joinShown(const std::string& shown, bool absolute, std::string_view name) {
  if (shown.empty()) return (absolute ? "/" : "") + std::string(name);
  return shown + (shown == "/" ? "" : "/") + std::string(name);
}

// The common case in one system call: a path without any symbolic link on the way resolves the
// same whether the kernel or the walk below follows it. Anything else (a link, a missing element,
// a kernel or emulator without openat2) is left to the walk, which also words the errors.
std::optional<Handle> openWithoutLinks(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  file::Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return Handle{path, std::move(fd), st.st_dev, st.st_ino};
}

Result<Handle> walk(const std::string& path, bool create, mode_t mode) {
  const std::string_view op = create ? "mkdir" : "open";
  if (path.empty()) return std::unexpected(Error::FromErrno(op, path, ENOENT));
  if (auto direct = openWithoutLinks(path)) return std::move(*direct);
  const bool absolute = path.front() == '/';
  file::Fd cur(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return std::unexpected(Error::FromErrno("open", absolute ? "/" : ".", errno));

  std::deque<Elem> todo;
  appendElems(todo, path, true, false);
  std::string shown = absolute ? "/" : ".";
  bool shownStarted = false;
  int links = 0;
  while (!todo.empty()) {
    const Elem e = std::move(todo.front());
    todo.pop_front();
    if (e.given) {
      shown = shownStarted ? joinShown(shown, absolute, e.name) : joinShown("", absolute, e.name);
      shownStarted = true;
    }
    // ".." goes to the parent of where the walk stands, as the kernel's own lookup would.
    file::Fd next(::openat(cur.get(), e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), e.name.c_str(), mode) == 0) {
        // Durable in its parent before anything is put in it, or a power cut can take it away
        // with everything written under it.
        if (auto err = file::SyncDirAt(cur.get(), path::Dir(shown))) return std::unexpected(*err);
      } else if (errno != EEXIST) {
        return std::unexpected(Error::FromErrno("mkdir", shown, errno));
      }
      next = file::Fd(::openat(cur.get(), e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0) return std::unexpected(Error::FromErrno(op, shown, errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", shown, errno));
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return std::unexpected(Error::FromErrno(op, shown, ENOTDIR));
    // Only root can have made a link that root owns; any other could point root anywhere.
    if (st.st_uid != 0) {
      return std::unexpected(Error(std::string(op) + " " + path + ": " + shown +
                                   " is a symbolic link owned by uid " + std::to_string(st.st_uid) +
                                   "; refusing to follow it"));
    }
    if (++links > kMaxLinks) return std::unexpected(Error::FromErrno(op, shown, ELOOP));
    // Read from the link just checked, not by name: the name may point elsewhere by now.
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
    if (n < 0) return std::unexpected(Error::FromErrno("readlink", shown, errno));
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target.front() == '/') {
      cur = file::Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (cur.get() < 0) return std::unexpected(Error::FromErrno("open", "/", errno));
    }
    appendElems(todo, target, false, true);
  }
  // The walk holds a path-only descriptor; the handle gets one that can also list the directory.
  file::Fd fd(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  return Handle{path, std::move(fd), st.st_dev, st.st_ino};
}

}  // namespace

Result<Handle> OpenDir(const std::string& path) {
  return walk(path, false, 0);
}

Result<Handle> MakeDirs(const std::string& path, mode_t mode) {
  return walk(path, true, mode);
}

Result<file::Fd> OpenFileAt(int dirFd, std::string_view name, std::string_view shownPath, int flags,
                            struct stat* info) {
  const std::string n(name);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
    return std::unexpected(Error("open " + std::string(shownPath) + ": not a file name"));
  // O_NONBLOCK only matters for special files: it keeps the open of a FIFO from waiting for its peer.
  file::Fd fd(::openat(dirFd, n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(
          Error("open " + std::string(shownPath) + ": refusing to follow a symbolic link"));
    return std::unexpected(Error::FromErrno("open", shownPath, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", shownPath, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error("open " + std::string(shownPath) + ": not a regular file"));
  if (info != nullptr) *info = st;
  return fd;
}

void Registry::Set(const Handle& dir) {
  std::string key = path::Clean(dir.path);
  std::lock_guard lock(mu_);
  dirs_[std::move(key)] = Identity{dir.path, dir.dev, dir.ino};
}

void Registry::Drop(std::string_view path) {
  const std::string key = path::Clean(path);
  std::lock_guard lock(mu_);
  if (auto it = dirs_.find(key); it != dirs_.end()) dirs_.erase(it);
}

std::optional<Identity> Registry::Get(std::string_view path) const {
  const std::string key = path::Clean(path);
  std::lock_guard lock(mu_);
  auto it = dirs_.find(key);
  if (it == dirs_.end()) return std::nullopt;
  return it->second;
}

Result<Handle> Registry::Verified(std::string_view path) const {
  const std::optional<Identity> known = Get(path);
  if (!known) return std::unexpected(Error("open " + std::string(path) + ": not a watched directory"));
  auto now = OpenDir(known->path);
  if (!now) return std::unexpected(now.error());
  if (now->dev != known->dev || now->ino != known->ino)
    return std::unexpected(Error("open " + known->path + ": no longer the directory that was opened there"));
  return now;
}

Result<file::Fd> Registry::OpenFile(std::string_view filePath, struct stat* info) const {
  auto dir = Verified(path::Dir(filePath));
  if (!dir) return std::unexpected(dir.error());
  return OpenFileAt(dir->fd.get(), path::Base(filePath), filePath, O_RDONLY, info);
}

Result<struct stat> Registry::StatFile(std::string_view filePath) const {
  auto dir = Verified(path::Dir(filePath));
  if (!dir) return std::unexpected(dir.error());
  const std::string name(path::Base(filePath));
  struct stat st {};
  if (::fstatat(dir->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(Error::FromErrno("stat", filePath, errno));
  return st;
}

}  // namespace tolv::platform::dir
