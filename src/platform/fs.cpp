/*
 * Opens, reads, copies and creates files directly through POSIX calls; a failure comes back as an
 * error that names the path. OpenRegularFile hands its descriptor over in a UniqueFd, while
 * ReadAll and CopyAll borrow plain descriptors, start at their current offsets and leave them
 * open. Reads and writes interrupted by a signal are tried again.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolv::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // other gives up the descriptor before this object takes it, so the two never both own it.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK only matters for special files: it keeps the open of a FIFO from waiting for its peer.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    // Saved first because lstat may overwrite errno. ELOOP can also come from links among the
    // directories, hence the second look at the final name.
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(Error("open " + path + ": refusing to follow a symbolic link"));
    }
    return std::unexpected(Error::FromErrno("open", path, err));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for this file even if the name is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("open " + path + ": not a regular file"));
  return fd;
}

Result<void> ReadAll(int fd, std::string_view path, std::string& out) {
  struct stat st {};
  // The size only saves reallocations: reading goes on until read returns 0, so a file that grows
  // or reports size 0 is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path, errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

Result<void> writeWhole(int fd, std::string_view path, const char* data, std::size_t size) {
  // write may take less than it is offered: of 65536 bytes it might take 40000, and the next round
  // offers the other 25536.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> CopyAll(int src, std::string_view srcPath, int dst, std::string_view dstPath) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(src, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", srcPath, errno));
    }
    if (auto w = writeWhole(dst, dstPath, buf, static_cast<std::size_t>(n)); !w) return w;
  }
}

Result<void> MkdirAll(std::string_view dir, mode_t mode) {
  const std::string p(dir);
  struct stat st {};
  // stat follows links, so a link to a directory counts as a directory here.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", p, ENOTDIR));
  }
  // Parent first: strip trailing separators, then the last element.
  std::size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  // For "/a/b//" end is 4 and slash is 2, so the parent is "/a"; a plain "a" has no slash and goes
  // straight to mkdir.
  std::size_t slash = p.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos) {
    std::size_t parentEnd = slash;
    while (parentEnd > 0 && p[parentEnd - 1] == '/') --parentEnd;
    if (parentEnd > 0) {
      if (auto r = MkdirAll(std::string_view(p).substr(0, parentEnd), mode); !r) return r;
    }
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; a directory is all that is asked for.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", p, err));
  }
  return {};
}

}  // namespace tolv::platform
