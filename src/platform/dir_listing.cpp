#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/fd.h"

namespace tolv::platform {

Result<std::vector<DirEntry>> ListRegularFiles(const std::string& dir,
                                               const std::function<bool(std::string_view name)>& want) {
  const file::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", dir, errno));
  return ListRegularFilesAt(fd.get(), dir, want);
}

Result<std::vector<DirEntry>> ListRegularFilesAt(int dirFd, const std::string& dir,
                                                 const std::function<bool(std::string_view name)>& want) {
  // A descriptor of its own: readdir keeps a position in it, and closedir closes it.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error::FromErrno("opendir", dir, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(Error::FromErrno("readdir", dir, errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == ".." || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) || !want(name))
      continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A file removed since the listing read its name is simply not there. Any other error says
      // nothing about the file, and leaving it out would read as its removal.
      if (errno == ENOENT) continue;
      return std::unexpected(Error::FromErrno("stat", dir + "/" + std::string(name), errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({std::string(name), IdentityOf(st)});
  }
  return out;
}

}  // namespace tolv::platform
