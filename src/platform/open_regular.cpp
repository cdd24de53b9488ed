#include "platform/open_regular.h"

#include <cerrno>

// Watched files can be larger than 2 GiB; on 32-bit targets only _FILE_OFFSET_BITS=64 (set for the
// whole build) lets open, stat and lseek handle them.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace tolv::platform::file {

Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode, struct stat* info) {
  // O_NONBLOCK only matters for special files: it keeps the open of a FIFO from waiting for its peer.
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(Error("open " + path + ": refusing to follow a symbolic link"));
    }
    return std::unexpected(Error::FromErrno("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("open " + path + ": not a regular file"));
  if (info != nullptr) *info = st;
  return fd;
}

}  // namespace tolv::platform::file
