#include "platform/mkdir_all.h"

#include <sys/stat.h>

#include <cerrno>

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
      }
    }
    pos = end + 1;
  }
  if (path.empty()) return Error::FromErrno("mkdir", path, ENOENT);
  return std::nullopt;
}

}  // namespace tolv::platform::file
