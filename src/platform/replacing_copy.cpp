#include "platform/replacing_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace tolv::platform::file {

namespace {

// One step copies at least this much; small enough that a slow card takes milliseconds, not seconds.
constexpr std::size_t kChunk = 1 << 20;

// Errors of copy_file_range that only say it cannot copy between these two files.
bool notSupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

}  // namespace

Result<ReplacingCopy> ReplacingCopy::Begin(Fd src, std::string srcPath, int dirFd, std::string name,
                                           std::string destPath, mode_t newFileMode, ReplaceOps& ops) {
  struct stat s {};
  if (::fstat(src.get(), &s) != 0) return std::unexpected(Error::FromErrno("stat", srcPath, errno));
  mode_t mode = newFileMode;
  bool carry = false;
  struct stat d {};
  if (::fstatat(dirFd, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(d.st_mode)) return std::unexpected(Error::FromErrno("open", destPath, EISDIR));
    // A quarantine directory that is another name for the source's own directory.
    if (d.st_dev == s.st_dev && d.st_ino == s.st_ino)
      return std::unexpected(Error("open " + destPath + ": is the source file itself"));
    if (S_ISREG(d.st_mode) && d.st_nlink == 1) {
      mode = d.st_mode & 0777;
      carry = true;
    }
  } else if (errno != ENOENT) {
    return std::unexpected(Error::FromErrno("open", destPath, errno));
  }

  auto replace = AtomicReplace::Create(dirFd, std::move(name), destPath, carry ? 0600 : mode, ops);
  if (!replace) return std::unexpected(replace.error());
  if (carry && ::fchmod(replace->fd(), mode) != 0) return std::unexpected(replace->Fail("chmod", errno));
  return ReplacingCopy(std::move(src), std::move(srcPath), std::move(destPath), std::move(*replace));
}

ReplacingCopy::ReplacingCopy(Fd src, std::string srcPath, std::string destPath, AtomicReplace replace)
    : src_(std::move(src)),
      srcPath_(std::move(srcPath)),
      destPath_(std::move(destPath)),
      replace_(std::move(replace)) {}

Result<bool> ReplacingCopy::Step(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return std::unexpected(Error("write " + destPath_ + ": the copy has ended"));
  const off_t stepStart = offset_;
  auto done = copyUntil(deadline);
  if (!done) {
    ended_ = true;
    replace_.Discard();
    return done;
  }
  // Starts writing back what this step copied without waiting for it, so the sync before the rename
  // finds little left to write and does not hold the thread for the whole file.
  if (offset_ > stepStart)
    ::sync_file_range(replace_.fd(), stepStart, offset_ - stepStart, SYNC_FILE_RANGE_WRITE);
  return done;
}

Result<bool> ReplacingCopy::copyUntil(std::chrono::steady_clock::time_point deadline) {
  std::vector<char> buf;
  do {
    if (inKernel_) {
      const ssize_t n = ::copy_file_range(src_.get(), &offset_, replace_.fd(), nullptr, kChunk, 0);
      if (n == 0) return true;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (!notSupported(errno)) return std::unexpected(Error::FromErrno("write", destPath_, errno));
      inKernel_ = false;
    }
    if (buf.empty()) buf.resize(kChunk);
    const ssize_t n = ::pread(src_.get(), buf.data(), buf.size(), offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", srcPath_, errno));
    }
    if (n == 0) return true;
    if (auto err = replace_.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))))
      return std::unexpected(*err);
    offset_ += n;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<Error> ReplacingCopy::Finish() {
  if (ended_) return Error("write " + destPath_ + ": the copy has ended");
  ended_ = true;
  return replace_.Commit();
}

}  // namespace tolv::platform::file
