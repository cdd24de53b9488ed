#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/random.h"

// Watched files can be larger than 2 GiB; on 32-bit targets only _FILE_OFFSET_BITS=64 (set for the
// whole build) lets open, stat and lseek handle them.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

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

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

namespace {

// Reads fd to its end, or until more than maxBytes have come (then an error: the file grew while
// being read).
Result<std::string> readToEnd(int fd, const std::string& path, std::size_t maxBytes) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO with no data
      return std::unexpected(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - out.size())
      return std::unexpected(Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadAll(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  return readToEnd(fd.get(), path, std::string().max_size());
}

Result<std::string> ReadRegular(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("open " + path + ": not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    return std::unexpected(Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
  return readToEnd(fd.get(), path, maxBytes);
}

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
      }
    }
    pos = end + 1;
  }
  if (path.empty()) return Error::FromErrno("mkdir", path, ENOENT);
  return std::nullopt;
}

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

namespace {

// Reads fd to its end and hands each chunk to sink, which may end the loop with an error.
template <typename Sink>
std::optional<Error> readChunks(int fd, std::string_view path, Sink&& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", path, errno);
    }
    if (auto err = sink(std::string_view(buf, static_cast<std::size_t>(n)))) return err;
  }
}

}  // namespace

std::optional<Error> AppendAll(int fd, std::string_view path, std::string& out, std::size_t sizeHint) {
  out.reserve(out.size() + sizeHint);
  return readChunks(fd, path, [&](std::string_view chunk) -> std::optional<Error> {
    out.append(chunk);
    return std::nullopt;
  });
}

std::optional<Error> Copy(int src, std::string_view srcPath, int dst, std::string_view dstPath) {
  return readChunks(src, srcPath, [&](std::string_view chunk) -> std::optional<Error> {
    if (!writeAll(dst, chunk)) return Error::FromErrno("write", dstPath, errno);
    return std::nullopt;
  });
}

}  // namespace tolv::platform::file
