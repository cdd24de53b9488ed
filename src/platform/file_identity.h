#pragma once

// What the file system says a file is: inode, size and modification time. The ledger and the state
// store key owed and finished files on it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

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

}  // namespace tolv::platform
