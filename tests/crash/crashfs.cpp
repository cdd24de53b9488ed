// crashfs: a FUSE pass-through file system for crash tests. Every call goes through to a backing
// directory; beside it crashfs keeps, in memory, an image of what a power cut would leave (what was
// synced) and the ordered list of operations not yet durable. On command it writes out a crash
// state, the durable image plus a chosen part of the pending operations, without stopping anything.
//
//   crashfs BACKING MOUNTPOINT --control SOCKET [--model strict|ext4] [--manifest FILE]
//           [--auto-cut DIR] [--seed N] [--producer PREFIX]
//
// Run it inside a private mount namespace (unshare -m --propagation private); it stays in the
// foreground and is unmounted by `fusermount3 -u MOUNTPOINT` or by killing it.
//
// When an operation becomes durable (the persistence model):
//   strict  a file's data, size and attributes at fsync/fdatasync of that file; a directory entry
//           (create, mkdir, symlink, link, unlink, rmdir, rename) at fsync of its directory (a rename
//           at fsync of either of its directories). A new file synced before its directory is on
//           disk but has no name.
//   ext4    as strict, and every fsync also commits all pending directory entries and attributes,
//           in order: ext4's single journal.
// Writes to SQLite's "-shm" files are passed through and never recorded: SQLite rebuilds that
// index from the log when it opens the store, so its content after a cut does not matter.
//
// Control: one command per connection to the Unix socket, one line each way ("ok ..." or
// "error ..."):
//   cut DIR synced          what was synced only
//   cut DIR prefix K        the synced image plus the first K pending operations, in order
//   cut DIR random SEED     plus a seeded random part of the pending operations: in each directory
//                           an in-order prefix of its entry operations; each 4 KiB piece of each
//                           pending write, each truncate and attribute change kept or dropped alone
//                           (reordering and torn pages)
//   pending                 "ok N": the number of pending operations
//   syncs                   "ok N": the number of syncs counted (see --producer)
//   enospc PREFIX|off       writes, creates and mkdirs below PREFIX (a path in the mount) fail
//                           with ENOSPC, as on a full disk of its own; or no longer
// With --auto-cut DIR, crashfs writes DIR/sync-N-synced and DIR/sync-N-random (seed + N) right after
// the N-th counted sync, before the caller's fsync returns. Paths under --producer PREFIX belong to
// the test's own producer: their syncs are logged but not counted.
//
// A crash state DIR holds root/ (the tree, with modes and modification times), manifest (one line
// per path: path, inode, mtime ns, ctime ns, tab-separated), syncs (one line per sync before the cut:
// wall-clock ns, path, counted 0/1) and info. Mounted again with --manifest DIR/manifest over a copy
// of root/, crashfs serves each path's recorded inode number and ctime, so a program that tells file
// versions apart by inode and times sees the same files as before the cut.

#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashfs_image.h"

namespace crashfs {
namespace {

struct Options {
  std::string backing;
  std::string control;
  std::string manifest;
  std::string autoCut;
  std::string producer;
  Model model = Model::Strict;
  std::uint64_t seed = 1;
};

struct Handle {
  int fd = -1;
  std::uint64_t ino = 0;
  bool shm = false;
  bool producer = false;
  std::string path;  // at open: with nullpath_ok, calls on open files come without one
};

struct Fs {
  Options opts;
  int root = -1;
  std::mutex mu;
  Recorder rec;
  std::map<std::uint64_t, std::uint64_t> virtualIno;  // backing inode -> inode served
  std::map<std::uint64_t, timespec> ctimeOverride;    // until the inode changes
  std::uint64_t newInoOffset = 0;
  std::string fullUnder;  // writes below it fail with ENOSPC
  std::vector<SyncRecord> syncLog;
  std::uint64_t counted = 0;
};

Fs* fs;

std::string rel(const char* path) {
  if (path == nullptr || std::strcmp(path, "/") == 0) return ".";
  return path + 1;
}

std::string parentOf(const char* path) {
  std::string p = path;
  const auto slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string baseOf(const char* path) {
  std::string p = path;
  return p.substr(p.rfind('/') + 1);
}

bool under(const std::string& path, const std::string& prefix) {
  return !prefix.empty() && (path == prefix || path.rfind(prefix + "/", 0) == 0);
}

bool underProducer(const char* path) {
  return path != nullptr && under(path, fs->opts.producer);
}

// A full disk, as far as this path is concerned.
bool full(const char* path) {
  return path != nullptr && under(path, fs->fullUnder);
}

bool isShm(const char* path) {
  const std::size_t n = std::strlen(path);
  return n > 4 && std::strcmp(path + n - 4, "-shm") == 0;
}

int lstatRel(const char* path, struct stat* st) {
  return ::fstatat(fs->root, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
}

std::uint64_t inoOf(const char* path) {
  struct stat st;
  return lstatRel(path, &st) == 0 ? fs->rec.Id(st.st_ino) : 0;
}

Times timesOf(const struct stat& st) {
  return {st.st_mtim, st.st_ctim, st.st_atim};
}

Attrs attrsOf(const struct stat& st) {
  return {st.st_mode, st.st_uid, st.st_gid, timesOf(st)};
}

std::uint64_t served(std::uint64_t ino) {
  auto it = fs->virtualIno.find(ino);
  return it != fs->virtualIno.end() ? it->second : ino + fs->newInoOffset;
}

void serve(struct stat* st) {
  const std::uint64_t ino = st->st_ino;
  st->st_ino = served(ino);
  if (auto it = fs->ctimeOverride.find(ino); it != fs->ctimeOverride.end()) st->st_ctim = it->second;
}

void record(Op op) {
  fs->ctimeOverride.erase(fs->rec.Backing(op.ino));
  fs->rec.Record(std::move(op));
}

// ---- the file system calls ----------------------------------------------------------------------

void* fsInit(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->nullpath_ok = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return nullptr;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const int rc = fi != nullptr ? ::fstat(reinterpret_cast<Handle*>(fi->fh)->fd, st) : lstatRel(path, st);
  if (rc != 0) return -errno;
  serve(st);
  return 0;
}

int fsReadlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlinkat(fs->root, rel(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

// Records an entry operation in path's parent after it succeeded on the backing directory.
void recordEntry(OpKind kind, const char* path, std::string target = {}) {
  struct stat st;
  if (lstatRel(path, &st) != 0) return;
  Op op;
  op.kind = kind;
  op.ino = kind == OpKind::Link ? fs->rec.Id(st.st_ino) : fs->rec.Fresh(st.st_ino);
  op.dir = inoOf(parentOf(path).c_str());
  op.name = baseOf(path);
  op.attrs = attrsOf(st);
  op.data = std::move(target);
  record(std::move(op));
}

int fsMkdir(const char* path, mode_t mode) {
  std::lock_guard lock(fs->mu);
  if (full(path)) return -ENOSPC;
  if (::mkdirat(fs->root, rel(path).c_str(), mode) != 0) return -errno;
  recordEntry(OpKind::Mkdir, path);
  return 0;
}

int removeEntry(const char* path, bool dir) {
  std::lock_guard lock(fs->mu);
  const std::uint64_t ino = inoOf(path);
  const std::uint64_t parent = inoOf(parentOf(path).c_str());
  if (::unlinkat(fs->root, rel(path).c_str(), dir ? AT_REMOVEDIR : 0) != 0) return -errno;
  Op op;
  op.kind = dir ? OpKind::Rmdir : OpKind::Unlink;
  op.ino = ino;
  op.dir = parent;
  op.name = baseOf(path);
  record(std::move(op));
  return 0;
}

int fsUnlink(const char* path) {
  return removeEntry(path, false);
}
int fsRmdir(const char* path) {
  return removeEntry(path, true);
}

int fsSymlink(const char* target, const char* path) {
  std::lock_guard lock(fs->mu);
  if (full(path)) return -ENOSPC;
  if (::symlinkat(target, fs->root, rel(path).c_str()) != 0) return -errno;
  recordEntry(OpKind::Symlink, path, target);
  return 0;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  std::lock_guard lock(fs->mu);
  if (flags != 0) return -EINVAL;
  Op op;
  op.kind = OpKind::Rename;
  op.ino = inoOf(from);
  op.dir = inoOf(parentOf(from).c_str());
  op.name = baseOf(from);
  op.dir2 = inoOf(parentOf(to).c_str());
  op.name2 = baseOf(to);
  if (::renameat(fs->root, rel(from).c_str(), fs->root, rel(to).c_str()) != 0) return -errno;
  record(std::move(op));
  return 0;
}

int fsLink(const char* from, const char* to) {
  std::lock_guard lock(fs->mu);
  if (::linkat(fs->root, rel(from).c_str(), fs->root, rel(to).c_str(), 0) != 0) return -errno;
  recordEntry(OpKind::Link, to);
  return 0;
}

// Records the attributes path (or the open file) has now.
int recordAttrs(const char* path, fuse_file_info* fi) {
  struct stat st;
  const int rc = fi != nullptr ? ::fstat(reinterpret_cast<Handle*>(fi->fh)->fd, &st) : lstatRel(path, &st);
  if (rc != 0) return -errno;
  Op op;
  op.kind = OpKind::Attr;
  op.ino = fs->rec.Id(st.st_ino);
  op.attrs = attrsOf(st);
  record(std::move(op));
  return 0;
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const int rc = fi != nullptr ? ::fchmod(reinterpret_cast<Handle*>(fi->fh)->fd, mode)
                               : ::fchmodat(fs->root, rel(path).c_str(), mode, 0);
  if (rc != 0) return -errno;
  return recordAttrs(path, fi);
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const int rc = fi != nullptr ? ::fchown(reinterpret_cast<Handle*>(fi->fh)->fd, uid, gid)
                               : ::fchownat(fs->root, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return -errno;
  return recordAttrs(path, fi);
}

int fsUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const int rc = fi != nullptr ? ::futimens(reinterpret_cast<Handle*>(fi->fh)->fd, tv)
                               : ::utimensat(fs->root, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return -errno;
  return recordAttrs(path, fi);
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const Handle* h = fi != nullptr ? reinterpret_cast<Handle*>(fi->fh) : nullptr;
  const bool shm = h != nullptr ? h->shm : isShm(path);
  if (!shm && full(h != nullptr ? h->path.c_str() : path)) return -ENOSPC;
  int rc;
  if (h != nullptr) {
    rc = ::ftruncate(h->fd, size);
  } else {
    const int fd = ::openat(fs->root, rel(path).c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return -errno;
    rc = ::ftruncate(fd, size);
    if (rc != 0) rc = -errno;
    ::close(fd);
    if (rc != 0) return rc;
  }
  if (rc != 0) return -errno;
  if (shm) return 0;
  struct stat st;
  if ((h != nullptr ? ::fstat(h->fd, &st) : lstatRel(path, &st)) != 0) return -errno;
  Op op;
  op.kind = OpKind::Truncate;
  op.ino = fs->rec.Id(st.st_ino);
  op.size = size;
  op.attrs = attrsOf(st);
  record(std::move(op));
  return 0;
}

int openHandle(const char* path, int fd, fuse_file_info* fi) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(
      new Handle{fd, fs->rec.Id(st.st_ino), isShm(path), underProducer(path), path});
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const int fd = ::openat(fs->root, rel(path).c_str(), (fi->flags & ~O_CREAT) | O_NOFOLLOW);
  if (fd < 0) return -errno;
  return openHandle(path, fd, fi);
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  if (full(path) && !isShm(path)) return -ENOSPC;
  const int fd = ::openat(fs->root, rel(path).c_str(), fi->flags | O_CREAT | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  recordEntry(OpKind::Create, path);
  return openHandle(path, fd, fi);
}

int fsRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const ssize_t n = ::pread(reinterpret_cast<Handle*>(fi->fh)->fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fsWrite(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const Handle* h = reinterpret_cast<Handle*>(fi->fh);
  if (!h->shm && full(h->path.c_str())) return -ENOSPC;
  const ssize_t n = ::pwrite(h->fd, buf, size, off);
  if (n < 0) return -errno;
  if (!h->shm && n > 0) {
    struct stat st;
    ::fstat(h->fd, &st);
    Op op;
    op.kind = OpKind::Write;
    op.ino = h->ino;
    op.off = off;
    op.data.assign(buf, static_cast<std::size_t>(n));
    op.attrs = attrsOf(st);
    record(std::move(op));
  }
  return static_cast<int>(n);
}

int fsStatfs(const char*, struct statvfs* st) {
  return ::fstatvfs(fs->root, st) != 0 ? -errno : 0;
}

int fsRelease(const char*, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  ::close(h->fd);
  delete h;
  return 0;
}

std::int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void writeAutoCuts() {
  const std::string base = fs->opts.autoCut + "/sync-" + std::to_string(fs->counted);
  std::string err;
  if (!WriteState(fs->rec, base + "-synced", CutMode::Synced, 0, fs->syncLog, served, err) ||
      !WriteState(fs->rec, base + "-random", CutMode::Random, fs->opts.seed + fs->counted, fs->syncLog,
                  served, err))
    std::fprintf(stderr, "crashfs: auto cut %s: %s\n", base.c_str(), err.c_str());
}

// A sync of an open file: what it makes durable is committed, logged, and an auto cut taken.
void synced(const Handle& h, bool dir) {
  fs->rec.Sync(h.ino, dir, fs->opts.model);
  const bool counted = !h.producer;
  fs->syncLog.push_back({nowNs(), h.path, counted});
  if (!counted) return;
  ++fs->counted;
  if (!fs->opts.autoCut.empty()) writeAutoCuts();
}

int fsFsync(const char*, int, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  const Handle* h = reinterpret_cast<Handle*>(fi->fh);
  struct stat st;
  if (::fstat(h->fd, &st) != 0) return -errno;
  synced(*h, S_ISDIR(st.st_mode));
  return 0;
}

int fsOpendir(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(fs->root, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return -errno;
  std::lock_guard lock(fs->mu);
  return openHandle(path, fd, fi);
}

int fsReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  const int fd = ::dup(reinterpret_cast<Handle*>(fi->fh)->fd);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -errno;
  }
  ::rewinddir(d);
  std::lock_guard lock(fs->mu);
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = served(e->d_ino);
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(d);
  return 0;
}

int fsFsyncdir(const char*, int, fuse_file_info* fi) {
  std::lock_guard lock(fs->mu);
  synced(*reinterpret_cast<Handle*>(fi->fh), true);
  return 0;
}

int fsAccess(const char* path, int mask) {
  return ::faccessat(fs->root, rel(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) != 0 ? -errno : 0;
}

// ---- control ------------------------------------------------------------------------------------

std::string command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::lock_guard lock(fs->mu);
  if (verb == "pending") return "ok " + std::to_string(fs->rec.Pending().size());
  if (verb == "syncs") return "ok " + std::to_string(fs->counted);
  if (verb == "enospc") {
    std::string prefix;
    in >> prefix;
    fs->fullUnder = prefix == "off" ? "" : prefix;
    return "ok";
  }
  if (verb != "cut") return "error unknown command: " + verb;
  std::string dir, how;
  std::uint64_t arg = 0;
  in >> dir >> how;
  CutMode mode;
  if (how == "synced") {
    mode = CutMode::Synced;
  } else if (how == "prefix" && (in >> arg)) {
    mode = CutMode::Prefix;
  } else if (how == "random" && (in >> arg)) {
    mode = CutMode::Random;
  } else {
    return "error usage: cut DIR synced|prefix K|random SEED";
  }
  std::string err;
  if (!WriteState(fs->rec, dir, mode, arg, fs->syncLog, served, err)) return "error " + err;
  return "ok pending=" + std::to_string(fs->rec.Pending().size());
}

void serveControl(int listener) {
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string line;
    char ch;
    while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    const std::string answer = command(line) + "\n";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
}

bool listenControl(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0)
    return false;
  std::thread(serveControl, s).detach();
  return true;
}

// Reads a manifest of a crash state: each path's inode and ctime, served again for the backing file.
bool readManifest(const std::string& file) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  std::uint64_t maxIno = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, ino, mtime, ctime;
    if (!std::getline(fields, path, '\t') || !std::getline(fields, ino, '\t') ||
        !std::getline(fields, mtime, '\t') || !std::getline(fields, ctime, '\t'))
      return false;
    struct stat st;
    if (::fstatat(fs->root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const std::uint64_t v = std::stoull(ino);
    const std::int64_t c = std::stoll(ctime);
    fs->virtualIno[st.st_ino] = v;
    fs->ctimeOverride[st.st_ino] = {static_cast<time_t>(c / 1000000000), static_cast<long>(c % 1000000000)};
    maxIno = std::max(maxIno, v);
  }
  // Files made after the cut get numbers no recorded file has.
  fs->newInoOffset = std::uint64_t{1} << 40;
  return maxIno < fs->newInoOffset;
}

int usage() {
  std::fprintf(stderr,
               "usage: crashfs BACKING MOUNTPOINT --control SOCKET [--model strict|ext4] [--manifest FILE]\n"
               "               [--auto-cut DIR] [--seed N] [--producer PREFIX] [-d]\n");
  return 2;
}

}  // namespace
}  // namespace crashfs

int main(int argc, char** argv) {
  using namespace crashfs;
  Fs state;
  fs = &state;
  std::string mountpoint;
  bool debug = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--control") {
      state.opts.control = value();
    } else if (a == "--model") {
      const std::string m = value();
      if (m != "strict" && m != "ext4") return usage();
      state.opts.model = m == "ext4" ? Model::Ext4 : Model::Strict;
    } else if (a == "--manifest") {
      state.opts.manifest = value();
    } else if (a == "--auto-cut") {
      state.opts.autoCut = value();
    } else if (a == "--seed") {
      state.opts.seed = std::stoull(value());
    } else if (a == "--producer") {
      state.opts.producer = value();
    } else if (a == "-d") {
      debug = true;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || state.opts.control.empty()) return usage();
  state.opts.backing = positional[0];
  mountpoint = positional[1];
  state.root = ::open(state.opts.backing.c_str(), O_RDONLY | O_DIRECTORY);
  if (state.root < 0) {
    std::perror(state.opts.backing.c_str());
    return 1;
  }
  if (!state.opts.manifest.empty() && !readManifest(state.opts.manifest)) {
    std::fprintf(stderr, "crashfs: cannot read manifest %s\n", state.opts.manifest.c_str());
    return 1;
  }
  std::string err;
  if (!state.rec.Load(state.root, err)) {
    std::fprintf(stderr, "crashfs: cannot read %s: %s\n", state.opts.backing.c_str(), err.c_str());
    return 1;
  }
  if (!listenControl(state.opts.control)) {
    std::perror(state.opts.control.c_str());
    return 1;
  }
  fuse_operations ops{};
  ops.init = fsInit;
  ops.getattr = fsGetattr;
  ops.readlink = fsReadlink;
  ops.mkdir = fsMkdir;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.symlink = fsSymlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.open = fsOpen;
  ops.create = fsCreate;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.statfs = fsStatfs;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsRelease;
  ops.fsyncdir = fsFsyncdir;
  ops.access = fsAccess;
  ops.utimens = fsUtimens;
  // Foreground, one thread: every call is recorded in the order the backing directory saw it.
  std::vector<std::string> args = {"crashfs", mountpoint, "-f",
                                   "-s",      "-o",       "default_permissions,fsname=crashfs"};
  if (debug) args.push_back("-d");
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  return fuse_main(static_cast<int>(cargs.size()), cargs.data(), &ops, nullptr);
}
