#pragma once

// What the file system says a file or a directory is, by inode (and size and modification time for
// a file). The ledger and the state store key owed files on it; the watched directories use the
// directory identity to tell a directory that came back from the one that went away.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tolv::platform {

// A file's version: the daemon tells a file it has already sent from a new or rewritten one by this,
// never by the wall clock, which on a machine without a real-time clock can start far behind after a
// reboot.
struct FileIdentity {
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);

// The identity of the regular file at path, without following a final symbolic link; nothing when
// there is no regular file there (missing, a link, a directory, unreadable).
std::optional<FileIdentity> RegularFileIdentity(const std::string& path);

struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirIdentity&) const = default;
};

// The directory at path (following links, as the path is configured), or nothing when path does not
// name a directory now.
std::optional<DirIdentity> DirectoryIdentity(const std::string& path);

}  // namespace tolv::platform
