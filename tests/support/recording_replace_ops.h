#pragma once

// A recording stand-in for the calls by which an atomic replace makes its result durable; used by the
// tests of the replace itself and of the quarantine copy to check their order and their failures.

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_replace.h"

namespace tolv::testing {

// Each call is recorded with what it found ("sync file of 11 bytes", "rename .a.tmp-7 over a",
// "sync dir <inode>") and what `context` adds, then made for real, unless it starts with `failing`:
// then it fails with failWith.
class RecordingReplaceOps : public platform::file::ReplaceOps {
 public:
  int SyncFile(int fd) override {
    struct stat st {};
    ::fstat(fd, &st);
    return call("sync file of " + std::to_string(st.st_size) + " bytes",
                [&] { return ReplaceOps::SyncFile(fd); });
  }
  int Rename(int dirFd, const char* from, const char* to) override {
    return call(std::string("rename ") + from + " over " + to,
                [&] { return ReplaceOps::Rename(dirFd, from, to); });
  }
  int SyncDir(int dirFd) override {
    struct stat st {};
    ::fstat(dirFd, &st);
    return call("sync dir " + std::to_string(st.st_ino), [&] { return ReplaceOps::SyncDir(dirFd); });
  }

  std::vector<std::string> calls;
  std::function<std::string()> context;
  std::string failing;
  int failWith = EIO;

 private:
  template <typename F>
  int call(std::string what, F real) {
    const bool fail = !failing.empty() && what.starts_with(failing);
    if (context) what += context();
    calls.push_back(std::move(what));
    if (!fail) return real();
    errno = failWith;
    return -1;
  }
};

}  // namespace tolv::testing
