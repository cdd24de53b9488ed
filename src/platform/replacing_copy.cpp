#include "platform/replacing_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/random.h"

namespace tolv::platform::file {

namespace {

// One step copies at least this much; small enough that a slow card takes milliseconds, not seconds.
constexpr std::size_t kChunk = 1 << 20;
// The temporary name must stay a valid name whatever the length of the real one.
constexpr std::size_t kMaxNamePart = 200;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Errors of copy_file_range that only say it cannot copy between these two files.
bool notSupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Creates a new file beside name in dirFd, exclusively and never through a link; its name goes to
// tmpName (left empty when none could be made, errno saying why).
Fd createTempAt(int dirFd, const std::string& name, mode_t mode, std::string& tmpName) {
  const std::string stem = "." + name.substr(0, kMaxNamePart) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = stem + std::to_string(RandomU32());
    Fd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) {
      tmpName = std::move(tmp);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return Fd(-1);
}

}  // namespace

Result<ReplacingCopy> ReplacingCopy::Begin(Fd src, std::string srcPath, int dirFd, std::string name,
                                           std::string destPath, mode_t newFileMode) {
  ReplacingCopy c;
  c.src_ = std::move(src);
  c.srcPath_ = std::move(srcPath);
  c.name_ = std::move(name);
  c.destPath_ = std::move(destPath);
  c.dir_ = Fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (c.dir_.get() < 0) return std::unexpected(Error::FromErrno("open", c.destPath_, errno));

  struct stat s {};
  if (::fstat(c.src_.get(), &s) != 0) return std::unexpected(Error::FromErrno("stat", c.srcPath_, errno));
  mode_t mode = newFileMode;
  bool carry = false;
  struct stat d {};
  if (::fstatat(c.dir_.get(), c.name_.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(d.st_mode)) return std::unexpected(Error::FromErrno("open", c.destPath_, EISDIR));
    // A quarantine directory that is another name for the source's own directory.
    if (d.st_dev == s.st_dev && d.st_ino == s.st_ino)
      return std::unexpected(Error("open " + c.destPath_ + ": is the source file itself"));
    if (S_ISREG(d.st_mode) && d.st_nlink == 1) {
      mode = d.st_mode & 0777;
      carry = true;
    }
  } else if (errno != ENOENT) {
    return std::unexpected(Error::FromErrno("open", c.destPath_, errno));
  }

  c.tmp_ = createTempAt(c.dir_.get(), c.name_, carry ? 0600 : mode, c.tmpName_);
  if (c.tmp_.get() < 0) return std::unexpected(Error::FromErrno("open", c.destPath_, errno));
  if (carry && ::fchmod(c.tmp_.get(), mode) != 0) return std::unexpected(c.fail("chmod", c.destPath_, errno));
  return c;
}

ReplacingCopy::ReplacingCopy(ReplacingCopy&& other) noexcept
    : src_(std::move(other.src_)),
      dir_(std::move(other.dir_)),
      tmp_(std::move(other.tmp_)),
      srcPath_(std::move(other.srcPath_)),
      name_(std::move(other.name_)),
      destPath_(std::move(other.destPath_)),
      tmpName_(std::exchange(other.tmpName_, {})),
      offset_(other.offset_),
      inKernel_(other.inKernel_) {}

ReplacingCopy::~ReplacingCopy() {
  removeTemp();
}

void ReplacingCopy::removeTemp() {
  if (tmpName_.empty() || dir_.get() < 0) return;
  ::unlinkat(dir_.get(), tmpName_.c_str(), 0);
  tmpName_.clear();
}

Error ReplacingCopy::fail(std::string_view op, const std::string& path, int err) {
  removeTemp();
  return Error::FromErrno(op, path, err);
}

Result<bool> ReplacingCopy::Step(std::chrono::steady_clock::time_point deadline) {
  if (tmpName_.empty()) return std::unexpected(Error("write " + destPath_ + ": the copy has ended"));
  std::vector<char> buf;
  do {
    if (inKernel_) {
      const ssize_t n = ::copy_file_range(src_.get(), &offset_, tmp_.get(), nullptr, kChunk, 0);
      if (n == 0) return true;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (!notSupported(errno)) return std::unexpected(fail("write", destPath_, errno));
      inKernel_ = false;
    }
    if (buf.empty()) buf.resize(kChunk);
    const ssize_t n = ::pread(src_.get(), buf.data(), buf.size(), offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail("read", srcPath_, errno));
    }
    if (n == 0) return true;
    if (!writeAll(tmp_.get(), buf.data(), static_cast<std::size_t>(n)))
      return std::unexpected(fail("write", destPath_, errno));
    offset_ += n;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<Error> ReplacingCopy::Finish() {
  if (tmpName_.empty()) return Error("write " + destPath_ + ": the copy has ended");
  // A delayed write error (a full disk on some file systems) shows only now; the copy is then not whole.
  if (tmp_.Close() != 0) return fail("write", destPath_, errno);
  if (::renameat(dir_.get(), tmpName_.c_str(), dir_.get(), name_.c_str()) != 0)
    return fail("rename", destPath_, errno);
  tmpName_.clear();
  return std::nullopt;
}

std::optional<Error> ReplaceContentAt(int dirFd, const std::string& name, const std::string& shownPath,
                                      std::string_view data, mode_t mode) {
  std::string tmpName;
  Fd tmp = createTempAt(dirFd, name, mode, tmpName);
  if (tmp.get() < 0) return Error::FromErrno("open", shownPath, errno);
  const auto fail = [&](std::string_view op) {
    const int err = errno;
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return Error::FromErrno(op, shownPath, err);
  };
  // Set after the create, so the umask has no say: readers of another user must be able to read it.
  if (::fchmod(tmp.get(), mode) != 0) return fail("chmod");
  if (!writeAll(tmp.get(), data.data(), data.size())) return fail("write");
  if (tmp.Close() != 0) return fail("write");
  if (::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str()) != 0) return fail("rename");
  return std::nullopt;
}

}  // namespace tolv::platform::file
