#include "platform/atomic_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/fd.h"
#include "platform/random.h"

namespace tolv::platform::file {

namespace {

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

std::string rawBase(const std::string& p) {
  const std::size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The file a write to path really changes: the target of a symbolic link, else path itself.
Result<std::string> resolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(Error::FromErrno("open", path, errno));
  return std::string(real.get());
}

// Makes the rename itself durable; a failure here cannot be undone and leaves the new content in place.
void syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Creates a new file named prefix + a random number, exclusively; its name goes to name.
Fd createUnique(const std::string& prefix, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix + std::to_string(RandomU32());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return Fd(fd);
  }
  return Fd(-1);
}

}  // namespace

std::optional<Error> ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode) {
  auto target = resolveTarget(path);
  if (!target) return target.error();

  struct stat old {};
  bool exists = false;
  if (::stat(target->c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return Error::FromErrno("open", path, EISDIR);
    exists = true;
  } else if (errno != ENOENT) {
    return Error::FromErrno("open", path, errno);
  }

  const std::string dir = rawDir(*target);
  const std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + rawBase(*target) + ".tmp-";
  std::string tmp;
  // The kernel applies the umask to a new file's mode; an existing file's mode is set below.
  Fd fd = createUnique(prefix, exists ? 0600 : newFileMode, tmp);
  if (fd.get() < 0) return Error::FromErrno("open", path, errno);
  // Any failure from here on leaves the old file as it was and removes the temporary one.
  auto fail = [&](std::string_view op) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(op, path, err);
  };

  if (!writeAll(fd.get(), data)) return fail("write");
  if (exists) {
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail("stat");
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      return fail("chown");
    // After the owner: fchown may clear set-id bits.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod");
  }
  if (::fsync(fd.get()) != 0) return fail("write");
  if (fd.Close() != 0) return fail("write");
  if (::rename(tmp.c_str(), target->c_str()) != 0) return fail("rename");
  syncDir(dir);
  return std::nullopt;
}

}  // namespace tolv::platform::file
