/*
 * Opens a file by path and reads it whole into a string. ReadAll makes no check of kind or size,
 * while ReadRegular checks both on the open descriptor; each then hands over to readToEnd, which
 * keeps to the limit while reading.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/fd.h"

namespace tolv::platform::file {

namespace {

// Reads fd to its end, or until more than maxBytes have come (then an error: the file grew while
// being read).
Result<std::string> readToEnd(int fd, const std::string& path, std::size_t maxBytes) {
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation. If fstat fails or reports 0, the loop still reads
  // whatever comes.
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
    // out never holds more than maxBytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more fit and 3 fail.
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
  // Asks the descriptor and not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("open " + path + ": not a regular file"));
  // The wide type keeps sizes above 4 GiB whole where size_t has 32 bits.
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    return std::unexpected(Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
  return readToEnd(fd.get(), path, maxBytes);
}

}  // namespace tolv::platform::file
