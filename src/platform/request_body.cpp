#include "platform/request_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tolv::platform {

namespace {

constexpr std::string_view kFileChanged = "file changed while it was being sent";

// Whether the open file still is what it was when the body was made: same size, same modification
// time, and still linked (a file replaced by a rename is no longer the one the caller meant).
bool fileUnchanged(const HttpBody& b) {
  struct stat st {};
  if (::fstat(b.file.get(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) == b.fileSize && st.st_mtim.tv_sec == b.mtime.tv_sec &&
         st.st_mtim.tv_nsec == b.mtime.tv_nsec && st.st_nlink > 0;
}

}  // namespace

// Head, file (read in the reader's room, so no single read holds up the engine's other transfers),
// tail. The file is checked after every piece read from it, so a change is seen before the body's
// last byte goes out and the receiver never gets a complete body.
std::optional<std::size_t> BodyReader::Read(char* buf, std::size_t room) noexcept {
  const HttpBody& b = body_;
  std::size_t out = 0;
  while (out < room) {
    const std::uint64_t pos = pos_;
    if (pos < b.head.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room - out, b.head.size() - pos));
      std::memcpy(buf + out, b.head.data() + pos, n);
      out += n;
      pos_ += n;
      continue;
    }
    const std::uint64_t filePos = pos - b.head.size();
    if (filePos < b.fileSize) {
      // Never more than room, so it fits a size_t even where that is 32 bits wide.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room - out, b.fileSize - filePos));
      const ssize_t n = ::pread(b.file.get(), buf + out, want, static_cast<off_t>(filePos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = "read file: " + ErrnoText(errno);
        return std::nullopt;
      }
      if (n == 0 || !fileUnchanged(b)) {
        failure_ = kFileChanged;
        return std::nullopt;
      }
      out += static_cast<std::size_t>(n);
      pos_ += static_cast<std::uint64_t>(n);
      // One file read per call: the piece goes out before the next is asked for. Once the file is
      // all read, the tail goes along in the same call, so a small body leaves in one piece.
      if (filePos + static_cast<std::uint64_t>(n) < b.fileSize) break;
      continue;
    }
    const std::uint64_t tailPos = filePos - b.fileSize;
    if (tailPos >= b.tail.size()) break;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room - out, b.tail.size() - tailPos));
    std::memcpy(buf + out, b.tail.data() + tailPos, n);
    out += n;
    pos_ += n;
  }
  return out;
}

bool BodyReader::Seek(std::uint64_t offset) noexcept {
  if (offset > body_.Size()) return false;
  pos_ = offset;
  return true;
}

// A body read while its file changed is never sent.
Result<const std::string*> BodyReader::ReadWhole() {
  const HttpBody& b = body_;
  whole_.clear();
  whole_.reserve(static_cast<std::size_t>(b.Size()));
  whole_ += b.head;
  std::uint64_t done = 0;
  while (done < b.fileSize) {
    char buf[16 * 1024];
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, b.fileSize - done));
    const ssize_t n = ::pread(b.file.get(), buf, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error("read file: " + ErrnoText(errno)));
    if (n == 0) return std::unexpected(Error(std::string(kFileChanged)));
    whole_.append(buf, static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  if (b.file.get() >= 0 && !fileUnchanged(b)) return std::unexpected(Error(std::string(kFileChanged)));
  whole_ += b.tail;
  return &whole_;
}

}  // namespace tolv::platform
