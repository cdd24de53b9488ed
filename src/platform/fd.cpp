/*
 * Moves and closes owned descriptors, setting -1 in an object that gave one up so its destructor
 * skips it.
 */
#include "platform/fd.h"

#include <unistd.h>

namespace tolv::platform::file {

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

}  // namespace tolv::platform::file
