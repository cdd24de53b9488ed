#pragma once

// What crashfs knows beside the pass-through: the image of what is durable, the ordered operations
// that are not yet, and how a crash state is made from the two and written out. No FUSE here.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace crashfs {

enum class Model { Strict, Ext4 };
enum class CutMode { Synced, Prefix, Random };
enum class OpKind { Write, Truncate, Attr, Create, Mkdir, Symlink, Link, Unlink, Rmdir, Rename };

struct Times {
  timespec mtime{}, ctime{}, atime{};
};

struct Attrs {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  Times times;
};

// One operation as the backing directory performed it, with the inode's attributes right after it.
// Inodes are named by their backing inode numbers. Write: data at off. Truncate: size.
// Create/Mkdir/Symlink/Link/Unlink/Rmdir: name in dir (a symlink's target in data). Rename: name
// in dir to name2 in dir2.
struct Op {
  OpKind kind = OpKind::Write;
  std::uint64_t ino = 0, dir = 0, dir2 = 0;
  std::string name, name2;
  off_t off = 0;
  off_t size = 0;
  std::string data;
  Attrs attrs;
};

struct SyncRecord {
  std::int64_t ns = 0;  // wall clock
  std::string path;
  bool counted = false;
};

struct Node {
  Attrs attrs;
  std::string data;                              // a file's bytes, a symlink's target
  std::map<std::string, std::uint64_t> entries;  // a directory's
};

using Image = std::map<std::uint64_t, Node>;

// Applies one operation to an image.
void Apply(Image& image, const Op& op);

class Recorder {
 public:
  // Takes what the backing directory holds now as durable.
  bool Load(int rootFd, std::string& err);
  void Record(Op op) { pending_.push_back(std::move(op)); }
  // A sync of inode ino (a directory when dir) under model: what it makes durable moves, in order,
  // from the pending list into the image.
  void Sync(std::uint64_t ino, bool dir, Model model);
  const std::vector<Op>& Pending() const { return pending_; }
  const Image& Durable() const { return image_; }
  std::uint64_t Root() const { return root_; }

  // Operations name inodes by ids, not backing inode numbers, which the backing file system hands
  // out again once a file is gone: a create starts a new id (Fresh), everything else uses the
  // current one (Id). Files that were there at Load keep their number as id.
  std::uint64_t Id(std::uint64_t backing) const {
    auto it = current_.find(backing);
    return it != current_.end() ? it->second : backing;
  }
  std::uint64_t Fresh(std::uint64_t backing) {
    const std::uint64_t id = nextId_++;
    current_[backing] = id;
    backingOf_[id] = backing;
    return id;
  }
  std::uint64_t Backing(std::uint64_t id) const {
    auto it = backingOf_.find(id);
    return it != backingOf_.end() ? it->second : id;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> current_, backingOf_;
  std::uint64_t nextId_ = std::uint64_t{1} << 56;
  Image image_;
  std::vector<Op> pending_;
  std::uint64_t root_ = 0;
};

// The image after a cut: the durable image plus the part of the pending operations mode chooses
// (arg: the prefix length, or the random seed).
Image CrashImage(const Recorder& rec, CutMode mode, std::uint64_t arg);

// Writes the crash state into dir (which must not exist): root/, manifest, syncs and info (see
// crashfs.cpp). served gives the inode number the mount serves for a backing inode number.
bool WriteState(const Recorder& rec, const std::string& dir, CutMode mode, std::uint64_t arg,
                const std::vector<SyncRecord>& syncs,
                const std::function<std::uint64_t(std::uint64_t)>& served, std::string& err);

}  // namespace crashfs
