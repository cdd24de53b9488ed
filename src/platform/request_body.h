#pragma once

// A request body (head bytes, the start of an open file, tail bytes) and the reader that hands it
// out while its request goes out. The uploader makes bodies; the HTTP engine reads them.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/fd.h"

namespace tolv::platform {

// Head bytes, then the first `fileSize` bytes of an open file, then tail bytes. The file is read in
// chunks while the request goes out, never whole. Its size is fixed when the body is made; a file
// that changes while it is being sent fails the request before its last byte goes out, so the
// receiver never gets a complete body that mixes two versions.
struct HttpBody {
  std::string head;
  file::Fd file;  // may be empty (no file part)
  std::uint64_t fileSize = 0;
  std::string tail;
  // The file's modification time when it was opened; sending stops when it no longer matches.
  struct timespec mtime {};

  std::uint64_t Size() const { return head.size() + fileSize + tail.size(); }

  // Makes the open file fd the file part, as st (its fstat when it was opened) describes it.
  void SetFile(file::Fd fd, const struct stat& st) {
    file = std::move(fd);
    fileSize = static_cast<std::uint64_t>(st.st_size);
    mtime = st.st_mtim;
  }
};

// A body up to this size is read whole when its request starts and goes out with the request head
// in one write (libcurl sends a body it is given in memory along with the head below 64 KiB); a
// larger one is streamed from its file.
inline constexpr std::uint64_t kWholeBodyBytes = 60 * 1024;

// Reads one body, for every request of an exchange that sends it.
class BodyReader {
 public:
  void Set(HttpBody body) { body_ = std::move(body); }
  std::uint64_t Size() const { return body_.Size(); }

  // Starts the body over for the next request.
  void Rewind() {
    pos_ = 0;
    failure_.clear();
  }
  // Fills buf with the next piece; 0 at the end; nullopt when the body cannot go on (Failure says why).
  std::optional<std::size_t> Read(char* buf, std::size_t room) noexcept;
  // Moves to offset, as libcurl asks before it sends the body again; false when it is out of range.
  bool Seek(std::uint64_t offset) noexcept;
  // Why the last Read failed; empty when none did.
  const std::string& Failure() const { return failure_; }

  // The whole body of a small one, read at once and checked against its file afterwards. It stays
  // valid until the next call.
  Result<const std::string*> ReadWhole();

 private:
  HttpBody body_;
  std::uint64_t pos_ = 0;  // next byte of the body to hand out
  std::string failure_;
  std::string whole_;
};

}  // namespace tolv::platform
