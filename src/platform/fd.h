#pragma once

// An owned file descriptor that closes itself. Used wherever the program holds a file, directory or
// other descriptor open.

namespace tolv::platform::file {

// The destructor closes the descriptor and ignores errors while closing.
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

}  // namespace tolv::platform::file
