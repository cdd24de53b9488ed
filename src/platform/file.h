#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// File operations whose errors name the operation, the path and the system's reason
// ("open /etc/x.json: permission denied").
namespace tolv::platform::file {

// Owns one file descriptor; the destructor closes it and ignores errors while closing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then has nothing left to do.
  int Close();

 private:
  int fd_ = -1;
};

// The whole content of the file at path. A FIFO without a writer reads as empty instead of blocking.
Result<std::string> ReadAll(const std::string& path);

// The whole content of the regular file at path (a symbolic link to one is followed), refusing
// anything else and anything larger than maxBytes before reading it: a settings file linked to
// /dev/zero or grown huge must give a clear error, not exhaust memory
// ("open /etc/x.json: not a regular file", "read /etc/x.json: larger than 1048576 bytes").
Result<std::string> ReadRegular(const std::string& path, std::size_t maxBytes);

// Creates the directory and every missing parent with mode (less the umask). A directory that already
// exists is accepted unchanged. Something other than a directory on the way is an error
// ("mkdir /srv/file: not a directory").
std::optional<Error> MkdirAll(const std::string& path, mode_t mode);

// Replaces the content of the file at path with data so that a crash or a failed write at any point
// leaves either the old content or the new one, never a mix or a truncated file: the data goes to a
// temporary file in the same directory, is flushed to disk and then renamed over the old file. A new
// file gets newFileMode (less the umask); an existing one keeps its mode and owner. A symbolic link at
// path is followed, so the file it points to is replaced and the link stays.
std::optional<Error> ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode);

// Opens path (flags as for open(2), read-only by default; mode for a created file) only when it is a
// regular file reached without a final symbolic link. The daemon opens files in directories that
// another program writes while the daemon runs with more privileges, so a link or a special file (a
// FIFO would block the open) is refused with a clear error instead of being followed
// ("open /in/a.pdf: refusing to follow a symbolic link", "open /in/a.pdf: not a regular file").
// info, when given, receives the file's status as checked.
Result<Fd> OpenRegular(const std::string& path, int flags = O_RDONLY, mode_t mode = 0,
                       struct stat* info = nullptr);

// Appends everything from fd to its end to out; path names the file in the error. sizeHint, the
// size the file had when it was opened, only reserves room (0: none); the file is read to its end.
std::optional<Error> AppendAll(int fd, std::string_view path, std::string& out, std::size_t sizeHint);

// Copies everything from src to its end into dst.
std::optional<Error> Copy(int src, std::string_view srcPath, int dst, std::string_view dstPath);

}  // namespace tolv::platform::file
