#include "platform/mkdir_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/path.h"

namespace tolv::platform::file {

std::optional<Error> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::FromErrno("mkdir", path, ENOTDIR);
  }
  // Walk down from the top, creating each missing element; iterative, so a path of thousands of
  // elements cannot exhaust the stack.
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      const std::string prefix = path.substr(0, end);
      if (::mkdir(prefix.c_str(), mode) != 0) {
        const int err = errno;
        if (err != EEXIST) return Error::FromErrno("mkdir", prefix, err);
        if (::stat(prefix.c_str(), &st) != 0) return Error::FromErrno("mkdir", prefix, errno);
        if (!S_ISDIR(st.st_mode)) return Error::FromErrno("mkdir", prefix, ENOTDIR);
      } else if (auto err = SyncDir(path::Dir(prefix))) {
        return err;
      }
    }
    pos = end + 1;
  }
  if (path.empty()) return Error::FromErrno("mkdir", path, ENOENT);
  return std::nullopt;
}

std::optional<Error> SyncDir(const std::string& path) {
  return SyncDirAt(AT_FDCWD, path);
}

std::optional<Error> SyncDirAt(int dirFd, const std::string& shownPath) {
  // An O_PATH descriptor cannot be synced; one opened for reading through it can.
  Fd dir(::openat(dirFd, dirFd == AT_FDCWD ? shownPath.c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Error::FromErrno("open", shownPath, errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return Error::FromErrno("sync", shownPath, errno);
  return std::nullopt;
}

}  // namespace tolv::platform::file
