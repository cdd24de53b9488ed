/*
 * Models a file system as a map from inode ids to nodes and replays recorded operations on it to
 * show what a crash would leave behind. Load fills the durable image from a real directory, and
 * Sync moves operations from the pending list into it through Apply. CrashImage copies that image
 * and applies the part of the pending list that the cut mode picks. WriteState then turns the
 * result into real files plus text lists. Nodes can exist without a name and names without a node,
 * since a cut may keep one operation and lose another; only what is reachable from the root is
 * written.
 */
#include "crashfs_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

namespace crashfs {
namespace {

constexpr off_t kPage = 4096;

Node& nodeOf(Image& image, std::uint64_t ino, mode_t type) {
  // An operation may reach an image that never saw the inode's creation, so a missing node is made
  // with a default mode: 0755 for a directory, 0644 for anything else. A node that exists keeps
  // its mode.
  auto [it, made] = image.try_emplace(ino);
  if (made) it->second.attrs.mode = type | (type == S_IFDIR ? 0755 : 0644);
  return it->second;
}

Node& madeNode(Image& image, const Op& op) {
  // Link names an inode that usually exists, and a write may have been applied before the create.
  // In both cases the node keeps its data and attributes, and op.attrs counts for a new node only.
  auto [it, made] = image.try_emplace(op.ino);
  if (made) it->second.attrs = op.attrs;
  return it->second;
}

bool isEntryOp(OpKind k) {
  // Defined by exclusion: a kind added to OpKind counts as a directory change unless it is listed
  // here, which affects both Sync and the random cut.
  return k != OpKind::Write && k != OpKind::Truncate && k != OpKind::Attr;
}

std::int64_t ns(const timespec& t) {
  // The cast comes first so that the product is computed in 64 bits: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string errnoText(const std::string& what, const std::string& path) {
  // Reads errno, so call it before anything else that may change it.
  return what + " " + path + ": " + std::strerror(errno);
}

bool loadDir(int fd, std::uint64_t ino, Image& image, std::string& err) {
  // closedir closes the descriptor it was given. The stream gets a duplicate because fd is still
  // needed for the calls below and belongs to the caller.
  DIR* d = ::fdopendir(::dup(fd));
  if (d == nullptr) return (err = errnoText("opendir", std::to_string(ino))), false;
  // All names are collected first, so no directory stream stays open during the recursion.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return (err = errnoText("stat", name)), false;
    image[ino].entries[name] = st.st_ino;
    // Must be asked before the next line creates the node. A second hard link then adds only its
    // entry and does not load the content again.
    const bool seen = image.contains(st.st_ino);
    // References into a std::map survive later insertions, so n stays valid while the recursion
    // adds nodes.
    Node& n = image[st.st_ino];
    n.attrs = {st.st_mode, st.st_uid, st.st_gid, {st.st_mtim, st.st_ctim, st.st_atim}};
    if (seen) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub < 0) return (err = errnoText("open", name)), false;
      const bool ok = loadDir(sub, st.st_ino, image, err);
      ::close(sub);
      if (!ok) return false;
    } else if (S_ISLNK(st.st_mode)) {
      // readlinkat adds no terminator and returns the length: a 5-byte target gets a 6-byte buffer
      // and is cut back to 5.
      n.data.resize(static_cast<std::size_t>(st.st_size) + 1);
      const ssize_t len = ::readlinkat(fd, name.c_str(), n.data.data(), n.data.size());
      n.data.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
    } else if (S_ISREG(st.st_mode)) {
      const int f = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW);
      if (f < 0) return (err = errnoText("open", name)), false;
      n.data.resize(static_cast<std::size_t>(st.st_size));
      const ssize_t got = ::pread(f, n.data.data(), n.data.size(), 0);
      ::close(f);
      n.data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
  }
  return true;
}

// Writes the tree below node ino into fd (a directory of the state), and the manifest lines.
bool emit(const Image& image, std::uint64_t dirIno, int fd, const std::string& prefix,
          std::map<std::uint64_t, std::string>& emitted, std::set<std::uint64_t>& dirsSeen, int rootFd,
          std::ofstream& manifest, const std::function<std::uint64_t(std::uint64_t)>& servedIno,
          std::string& err) {
  for (const auto& [name, ino] : image.at(dirIno).entries) {
    auto it = image.find(ino);
    // A kept rename can put a name in its target directory while the create of that inode was
    // lost. Such a name has no node and is left out.
    if (it == image.end()) continue;
    const Node& n = it->second;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    const mode_t type = n.attrs.mode & S_IFMT;
    const timespec times[2] = {n.attrs.times.atime, n.attrs.times.mtime};
    if (type != S_IFDIR) {
      // A further name of an inode already written becomes a hard link to its first path, which is
      // relative to rootFd. It gets no manifest line of its own.
      if (auto e = emitted.find(ino); e != emitted.end()) {
        if (::linkat(rootFd, e->second.c_str(), fd, name.c_str(), 0) != 0)
          return (err = errnoText("link", path)), false;
        continue;
      }
    }
    if (type == S_IFDIR) {
      if (!dirsSeen.insert(ino).second) continue;  // a directory has one name
      // The directory stays at 0700 while it is filled, since its final mode might forbid creating
      // entries. The fchmod after the recursion sets the real one.
      if (::mkdirat(fd, name.c_str(), 0700) != 0) return (err = errnoText("mkdir", path)), false;
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (sub < 0) return (err = errnoText("open", path)), false;
      const bool ok = emit(image, ino, sub, path, emitted, dirsSeen, rootFd, manifest, servedIno, err);
      ::fchmod(sub, n.attrs.mode & 07777);
      ::close(sub);
      if (!ok) return false;
    } else if (type == S_IFLNK) {
      if (::symlinkat(n.data.c_str(), fd, name.c_str()) != 0)
        return (err = errnoText("symlink", path)), false;
    } else if (type == S_IFREG) {
      // The umask may take bits from the mode given here, so fchmod sets it again exactly.
      const int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, n.attrs.mode & 07777);
      if (f < 0) return (err = errnoText("create", path)), false;
      const bool ok = ::write(f, n.data.data(), n.data.size()) == static_cast<ssize_t>(n.data.size());
      ::fchmod(f, n.attrs.mode & 07777);
      ::close(f);
      if (!ok) return (err = errnoText("write", path)), false;
    } else {
      continue;  // no devices, fifos or sockets in a test's world
    }
    ::utimensat(fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    emitted[ino] = path;
    // One line per inode, under its first path in name order. A directory's line follows those of
    // its content, and its times are set that late because creating entries changes its mtime.
    manifest << path << '\t' << servedIno(ino) << '\t' << ns(n.attrs.times.mtime) << '\t'
             << ns(n.attrs.times.ctime) << '\n';
  }
  return true;
}

// The pending operations a seeded random cut keeps: in each directory an in-order prefix of its
// entry operations, every other operation (and every 4 KiB piece of a write) by a coin.
std::vector<Op> randomPart(const std::vector<Op>& pending, std::uint64_t seed) {
  // The same seed and pending list repeat the same cut only while the draws keep their order:
  // first one per directory in id order, then the coins in list order.
  std::mt19937_64 rng(seed);
  std::map<std::uint64_t, std::size_t> perDir, keep;
  // A rename is counted in its target directory only.
  const auto dirOf = [](const Op& op) { return op.kind == OpKind::Rename ? op.dir2 : op.dir; };
  for (const Op& op : pending) {
    if (isEntryOp(op.kind)) ++perDir[dirOf(op)];
  }
  // Both bounds are included, so a directory may lose all its entry operations or none. With 3
  // pending and 2 drawn, the first two are kept and the third is dropped.
  for (const auto& [dir, n] : perDir) keep[dir] = std::uniform_int_distribution<std::size_t>(0, n)(rng);
  std::vector<Op> out;
  std::bernoulli_distribution coin(0.5);
  for (const Op& op : pending) {
    if (isEntryOp(op.kind)) {
      std::size_t& left = keep[dirOf(op)];
      if (left == 0) continue;
      --left;
      out.push_back(op);
    } else if (op.kind == OpKind::Write) {
      for (off_t at = op.off; at < op.off + static_cast<off_t>(op.data.size());) {
        // Pieces end at page boundaries of the file, not of the write: 8000 bytes at offset 1000
        // become 1000-4096, 4096-8192 and 8192-9000.
        const off_t end =
            std::min<off_t>((at / kPage + 1) * kPage, op.off + static_cast<off_t>(op.data.size()));
        if (coin(rng)) {
          Op piece = op;
          piece.off = at;
          piece.data =
              op.data.substr(static_cast<std::size_t>(at - op.off), static_cast<std::size_t>(end - at));
          out.push_back(std::move(piece));
        }
        at = end;
      }
    } else if (coin(rng)) {
      out.push_back(op);
    }
  }
  return out;
}

}  // namespace

void Apply(Image& image, const Op& op) {
  switch (op.kind) {
    case OpKind::Write: {
      Node& n = nodeOf(image, op.ino, S_IFREG);
      const std::size_t end = static_cast<std::size_t>(op.off) + op.data.size();
      // A write past the end fills the gap with zeros: 5 bytes at offset 10 of a 4-byte file make
      // it 15 long, with bytes 4 to 9 zero.
      if (n.data.size() < end) n.data.resize(end);
      std::memcpy(n.data.data() + op.off, op.data.data(), op.data.size());
      // Only the times are taken over; mode and owner of an existing node change through Attr
      // alone.
      n.attrs.times = op.attrs.times;
      break;
    }
    case OpKind::Truncate: {
      Node& n = nodeOf(image, op.ino, S_IFREG);
      n.data.resize(static_cast<std::size_t>(op.size));
      n.attrs.times = op.attrs.times;
      break;
    }
    case OpKind::Attr: {
      Node& n = nodeOf(image, op.ino, op.attrs.mode & S_IFMT);
      n.attrs = op.attrs;
      break;
    }
    case OpKind::Create:
    case OpKind::Mkdir:
    case OpKind::Symlink:
    case OpKind::Link: {
      Node& n = madeNode(image, op);
      if (op.kind == OpKind::Symlink) n.data = op.data;
      nodeOf(image, op.dir, S_IFDIR).entries[op.name] = op.ino;
      break;
    }
    case OpKind::Unlink:
    case OpKind::Rmdir: {
      auto& entries = nodeOf(image, op.dir, S_IFDIR).entries;
      // The name is removed only if it still means this inode, as it may be missing or belong to
      // another one after a partial cut. The node stays, because other names may lead to it.
      if (auto it = entries.find(op.name); it != entries.end() && it->second == op.ino) entries.erase(it);
      break;
    }
    case OpKind::Rename: {
      auto& from = nodeOf(image, op.dir, S_IFDIR).entries;
      // The old name goes before the new one is set, so renaming a name to itself keeps the entry.
      if (auto it = from.find(op.name); it != from.end() && it->second == op.ino) from.erase(it);
      nodeOf(image, op.dir2, S_IFDIR).entries[op.name2] = op.ino;
      break;
    }
  }
}

bool Recorder::Load(int rootFd, std::string& err) {
  struct stat st;
  if (::fstat(rootFd, &st) != 0) return (err = errnoText("stat", ".")), false;
  root_ = st.st_ino;
  // loadDir fills in the attributes of children only, so the root's are set here.
  image_[root_].attrs = {st.st_mode, st.st_uid, st.st_gid, {st.st_mtim, st.st_ctim, st.st_atim}};
  return loadDir(rootFd, root_, image_, err);
}

void Recorder::Sync(std::uint64_t ino, bool dir, Model model) {
  std::vector<Op> still;
  for (Op& op : pending_) {
    const bool entry = isEntryOp(op.kind);
    // Under Strict, syncing a new file saves its writes but not its name, which needs a sync of
    // the directory; for a rename either directory will do. Under Ext4 any sync also commits every
    // pending entry and attribute change, while writes and truncates of other inodes stay pending.
    const bool durable = (!entry && op.ino == ino) ||
                         (entry && dir && (op.dir == ino || (op.kind == OpKind::Rename && op.dir2 == ino))) ||
                         (model == Model::Ext4 && (entry || op.kind == OpKind::Attr));
    if (durable) {
      Apply(image_, op);
    } else {
      still.push_back(std::move(op));
    }
  }
  pending_ = std::move(still);
}

Image CrashImage(const Recorder& rec, CutMode mode, std::uint64_t arg) {
  Image image = rec.Durable();
  const auto& pending = rec.Pending();
  if (mode == CutMode::Prefix) {
    // A prefix longer than the list applies all of it.
    for (std::size_t i = 0; i < std::min<std::size_t>(arg, pending.size()); ++i) Apply(image, pending[i]);
  } else if (mode == CutMode::Random) {
    for (const Op& op : randomPart(pending, arg)) Apply(image, op);
  }
  return image;
}

bool WriteState(const Recorder& rec, const std::string& dir, CutMode mode, std::uint64_t arg,
                const std::vector<SyncRecord>& syncs,
                const std::function<std::uint64_t(std::uint64_t)>& served, std::string& err) {
  const auto servedIno = [&](std::uint64_t id) { return served(rec.Backing(id)); };
  const Image image = CrashImage(rec, mode, arg);
  if (::mkdir(dir.c_str(), 0700) != 0) return (err = errnoText("mkdir", dir)), false;
  const std::string rootPath = dir + "/root";
  if (::mkdir(rootPath.c_str(), 0755) != 0) return (err = errnoText("mkdir", rootPath)), false;
  const int rootFd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY);
  if (rootFd < 0) return (err = errnoText("open", rootPath)), false;
  std::ofstream manifest(dir + "/manifest");
  std::map<std::uint64_t, std::string> emitted;
  std::set<std::uint64_t> dirsSeen{rec.Root()};
  // Throws when the root has no node, so Load must have succeeded before.
  const Node& root = image.at(rec.Root());
  manifest << "." << '\t' << servedIno(rec.Root()) << '\t' << ns(root.attrs.times.mtime) << '\t'
           << ns(root.attrs.times.ctime) << '\n';
  const bool ok = emit(image, rec.Root(), rootFd, "", emitted, dirsSeen, rootFd, manifest, servedIno, err);
  // Set after emit, because creating the entries changed the root's mtime.
  const timespec rootTimes[2] = {root.attrs.times.atime, root.attrs.times.mtime};
  ::futimens(rootFd, rootTimes);
  ::close(rootFd);
  if (!ok) return false;
  std::ofstream syncLog(dir + "/syncs");
  for (const auto& s : syncs) syncLog << s.ns << '\t' << s.path << '\t' << (s.counted ? 1 : 0) << '\n';
  std::ofstream info(dir + "/info");
  // For a synced cut, arg is still written to info although CrashImage does not use it.
  const char* how = mode == CutMode::Synced ? "synced" : mode == CutMode::Prefix ? "prefix" : "random";
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  info << "cut_ns\t" << ns(now) << "\nmode\t" << how << "\narg\t" << arg << "\npending\t"
       << rec.Pending().size() << '\n';
  manifest.close();
  if (!manifest || !syncLog || !info) return (err = "cannot write the state's lists in " + dir), false;
  return true;
}

}  // namespace crashfs
