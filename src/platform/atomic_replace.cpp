/*
 * Replaces files so that a reader finds either the old content or the new. Create opens a
 * temporary file beside the destination, Write fills it and Commit renames it over the name;
 * ReplaceFile and ReplaceContentAt drive these steps for a whole content. tmpName_ carries the
 * state between them: while it is set there is a file to remove, and once it is empty Discard
 * touches nothing in the directory. RemoveLeftTemporaries clears up after killed processes,
 * reading names back by the same form TemporaryName gives them.
 */
#include "platform/atomic_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "platform/dir_listing.h"
#include "platform/random.h"

namespace tolv::platform::file {

namespace {

constexpr std::string_view kTmpMark = ".tmp-";

// One write may take only part of the data: if 4 of 10 bytes go out, the loop offers the other 6.
// On false, errno still holds the reason for the caller.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The directory part as written (not cleaned: with symbolic links "a/.." need not be ".").
std::string rawDir(const std::string& p) {
  const std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// A path ending in a slash gives an empty name, which ReplaceFile refuses.
std::string rawBase(const std::string& p) {
  const std::size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The file a write to path really changes: the target of a symbolic link, else path itself.
Result<std::string> resolveTarget(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined is returned as it is, so a file that does not exist yet can be
  // created. A link whose target is missing fails in realpath instead.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(Error::FromErrno("open", path, errno));
  return std::string(real.get());
}

// The name temp was made for by TemporaryName, or nothing when temp does not have that form exactly.
std::optional<std::string_view> temporaryTarget(std::string_view temp) {
  // The last mark counts, since the name itself may contain one: ".a.tmp-1.tmp-7" was made for
  // "a.tmp-1". A mark before index 2 would leave no name between the leading dot and it.
  const std::size_t mark = temp.rfind(kTmpMark);
  if (temp.size() < 2 || temp[0] != '.' || mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view digits = temp.substr(mark + kTmpMark.size());
  // std::to_string's form of a 32-bit number: no sign, no leading zero, nothing after it.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Refuses trailing characters and numbers beyond 32 bits, such as 4294967296.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // For ".metrics.tmp-42" the mark is at 8, so the 7 bytes from index 1 are "metrics".
  const std::string_view target = temp.substr(1, mark - 1);
  if (target.size() > kTemporaryNameCut) return std::nullopt;
  return target;
}

}  // namespace

int ReplaceOps::SyncFile(int fd) {
  return ::fsync(fd);
}

int ReplaceOps::Rename(int dirFd, const char* from, const char* to) {
  return ::renameat(dirFd, from, dirFd, to);
}

int ReplaceOps::SyncDir(int dirFd) {
  return ::fsync(dirFd);
}

ReplaceOps& ReplaceOps::System() {
  static ReplaceOps ops;
  return ops;
}

// The longest result is 1 + 200 + 5 + 10 = 216 bytes, within the usual limit of 255 for a file
// name. temporaryTarget must accept exactly this form, so change both together.
std::string TemporaryName(std::string_view name, std::uint32_t number) {
  std::string tmp = ".";
  tmp += name.substr(0, kTemporaryNameCut);
  tmp += kTmpMark;
  tmp += std::to_string(number);
  return tmp;
}

Result<AtomicReplace> AtomicReplace::Create(int dirFd, std::string name, std::string shownPath, mode_t mode,
                                            ReplaceOps& ops) {
  AtomicReplace r;
  r.name_ = std::move(name);
  r.shownPath_ = std::move(shownPath);
  r.ops_ = &ops;
  // A duplicate, so the caller may close dirFd while the replace is still under way.
  r.dir_ = Fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (r.dir_.get() < 0) return std::unexpected(Error::FromErrno("open", r.shownPath_, errno));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = TemporaryName(r.name_, RandomU32());
    r.tmp_ =
        Fd(::openat(r.dir_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (r.tmp_.get() >= 0) {
      r.tmpName_ = std::move(tmp);
      return r;
    }
    // Only a name already taken is worth another random number; other errors would come back at
    // each attempt.
    if (errno != EEXIST) break;
  }
  return std::unexpected(Error::FromErrno("open", r.shownPath_, errno));
}

AtomicReplace::AtomicReplace(AtomicReplace&& other) noexcept
    : dir_(std::move(other.dir_)),
      tmp_(std::move(other.tmp_)),
      name_(std::move(other.name_)),
      shownPath_(std::move(other.shownPath_)),
      tmpName_(std::exchange(other.tmpName_, {})),
      ops_(other.ops_) {}

AtomicReplace::~AtomicReplace() {
  Discard();
}

void AtomicReplace::Discard() {
  tmp_ = Fd();
  if (tmpName_.empty() || dir_.get() < 0) return;
  ::unlinkat(dir_.get(), tmpName_.c_str(), 0);
  tmpName_.clear();
}

Error AtomicReplace::Fail(std::string_view op, int err) {
  // err was copied before this call, so closing and unlinking cannot change the reason reported.
  Discard();
  return Error::FromErrno(op, shownPath_, err);
}

std::optional<Error> AtomicReplace::Write(std::string_view data) {
  if (!writeAll(tmp_.get(), data)) return Fail("write", errno);
  return std::nullopt;
}

std::optional<Error> AtomicReplace::Commit(Sync sync) {
  // Also stops a second Commit, since the first leaves tmpName_ empty whether it succeeds or
  // fails.
  if (tmpName_.empty()) return Error("write " + shownPath_ + ": the replace has ended");
  if (sync == Sync::FileAndDir && ops_->SyncFile(tmp_.get()) != 0) return Fail("write", errno);
  // A delayed write error (a full disk on some file systems) shows only now; the copy is then not whole.
  if (tmp_.Close() != 0) return Fail("write", errno);
  if (ops_->Rename(dir_.get(), tmpName_.c_str(), name_.c_str()) != 0) return Fail("rename", errno);
  // The temporary name no longer exists, so the destructor must not try to remove it.
  tmpName_.clear();
  if (sync == Sync::None) return std::nullopt;
  // Only now is the rename itself on disk. A file system that cannot sync a directory (EINVAL) has
  // nothing more to do; any other failure cannot be undone, the new content stays under the name.
  if (ops_->SyncDir(dir_.get()) != 0 && errno != EINVAL) return Error::FromErrno("sync", shownPath_, errno);
  return std::nullopt;
}

std::optional<Error> ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode,
                                 ReplaceOps& ops) {
  auto target = resolveTarget(path);
  if (!target) return target.error();
  const std::string name = rawBase(*target);
  if (name.empty() || name == "." || name == "..") return Error::FromErrno("open", path, EISDIR);
  // The look at the old file, the create and the rename all go through this descriptor, so they
  // stay in one directory even if its path is renamed meanwhile.
  const Fd dir(::open(rawDir(*target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Error::FromErrno("open", path, errno);

  struct stat old {};
  bool exists = false;
  if (::fstatat(dir.get(), name.c_str(), &old, 0) == 0) {
    if (S_ISDIR(old.st_mode)) return Error::FromErrno("open", path, EISDIR);
    exists = true;
  } else if (errno != ENOENT) {
    return Error::FromErrno("open", path, errno);
  }

  // The kernel applies the umask to a new file's mode; an existing file's mode is set below.
  auto r = AtomicReplace::Create(dir.get(), name, path, exists ? 0600 : newFileMode, ops);
  if (!r) return r.error();
  if (auto err = r->Write(data)) return err;
  // Until here the copy of an existing file has mode 0600, so other users cannot open it before it
  // has its final owner and mode. The owner is changed only when it differs, as that usually needs
  // privileges. The mask drops the file type: 0100640 becomes 0640.
  if (exists) {
    struct stat now {};
    if (::fstat(r->fd(), &now) != 0) return r->Fail("stat", errno);
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(r->fd(), old.st_uid, old.st_gid) != 0)
      return r->Fail("chown", errno);
    // After the owner: fchown may clear set-id bits.
    if (::fchmod(r->fd(), old.st_mode & 07777) != 0) return r->Fail("chmod", errno);
  }
  return r->Commit();
}

// The tests on a file cannot tell a left temporary from one still being written by the same user,
// so no replace for a name madeFor accepts may be under way.
Result<std::vector<std::string>> RemoveLeftTemporaries(int dirFd, const std::string& shownDir,
                                                       const std::function<bool(std::string_view)>& madeFor) {
  const auto candidate = [&](std::string_view name) {
    const auto target = temporaryTarget(name);
    return target && madeFor(*target);
  };
  auto listing = ListRegularFilesAt(dirFd, shownDir, candidate);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> removed;
  const uid_t me = ::geteuid();
  for (const DirEntry& e : *listing) {
    struct stat st {};
    // Looks again without following links, since the entry may have changed after the listing. A
    // file that is gone or cannot be removed is skipped and does not appear in the result.
    if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me || st.st_nlink != 1) continue;
    if (::unlinkat(dirFd, e.name.c_str(), 0) == 0) removed.push_back(e.name);
  }
  return removed;
}

// Unlike ReplaceFile, does not resolve name: a symbolic link there is itself replaced by the new
// file, and the old file's owner and mode are not carried over.
std::optional<Error> ReplaceContentAt(int dirFd, const std::string& name, const std::string& shownPath,
                                      std::string_view data, mode_t mode, ReplaceOps& ops) {
  auto replace = AtomicReplace::Create(dirFd, name, shownPath, mode, ops);
  if (!replace) return replace.error();
  if (::fchmod(replace->fd(), mode) != 0) return replace->Fail("chmod", errno);
  if (auto err = replace->Write(data)) return err;
  return replace->Commit(AtomicReplace::Sync::None);
}

}  // namespace tolv::platform::file
