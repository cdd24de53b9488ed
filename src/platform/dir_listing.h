#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tolv::platform {

// What the file system says a file is: its inode, size and modification time. The daemon tells a
// file it has already sent from a new or rewritten one by this, never by the wall clock, which on a
// machine without a real-time clock can start far behind after a reboot.
struct FileIdentity {
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);

struct DirEntry {
  std::string name;
  FileIdentity id;
};

// The regular files directly inside dir whose names `want` accepts (links, subdirectories and other
// kinds are left out; a link is not followed). Only the accepted names are examined further, so a
// large directory of other files costs one pass over its names.
Result<std::vector<DirEntry>> ListRegularFiles(const std::string& dir,
                                               const std::function<bool(std::string_view name)>& want);
// The same for a directory already open as dirFd (not consumed); dir names it in errors.
Result<std::vector<DirEntry>> ListRegularFilesAt(int dirFd, const std::string& dir,
                                                 const std::function<bool(std::string_view name)>& want);

}  // namespace tolv::platform
