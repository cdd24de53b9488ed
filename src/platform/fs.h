#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolv::platform {

// Owns one file descriptor and closes it on destruction; errors while closing are ignored.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens path (flags as for open(2), read-only by default; mode for a created file) only when it is a regular
// file reached without a final symbolic link. The files this program opens lie in directories that another
// program writes while this one runs with more privileges, so a link or a special file (a FIFO
// would block the open) is refused with a clear error instead of being followed.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags = 0, mode_t mode = 0);

// Appends everything from fd to its end to out; path names the file in the error.
Result<void> ReadAll(int fd, std::string_view path, std::string& out);

// Copies everything from src to its end into dst, writing each read chunk whole.
Result<void> CopyAll(int src, std::string_view srcPath, int dst, std::string_view dstPath);

// Creates dir and every missing parent with the given mode (before the umask). A directory that
// exists already is no failure; anything else in the way is ("mkdir /q: not a directory").
Result<void> MkdirAll(std::string_view dir, mode_t mode);

}  // namespace tolv::platform
