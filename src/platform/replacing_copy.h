#pragma once

// The quarantine copy's way of copying an open file into a held directory under one name, in bounded
// steps, through the program's one atomic replace. Used by internal/quarantine.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/atomic_replace.h"
#include "platform/error.h"
#include "platform/fd.h"

namespace tolv::platform::file {

// The copy never destroys what is there: the bytes go to the temporary file of an AtomicReplace,
// which is renamed over the name only once it is whole and on disk. Until then, and after any
// failure, the name keeps what it held, and the temporary file is removed.
//
// The copy is made in steps, each bounded in time, so one thread can interleave a large copy with
// other work.
class ReplacingCopy {
 public:
  // Prepares the copy of src (read from its start; srcPath names it in errors) to the name in the
  // directory dirFd (destPath names it in errors). An existing regular file there passes its
  // permission bits on to the copy (set-id bits excepted: the copy is root's, its content is not);
  // anything else gets newFileMode (less the umask). Refused: a directory of that name, and the
  // source file itself under that name.
  static Result<ReplacingCopy> Begin(Fd src, std::string srcPath, int dirFd, std::string name,
                                     std::string destPath, mode_t newFileMode,
                                     ReplaceOps& ops = ReplaceOps::System());

  // Copies on until the source's end or until the deadline has passed, whichever comes first (at
  // least one chunk); true once the whole source has been copied.
  Result<bool> Step(std::chrono::steady_clock::time_point deadline);

  // Puts the whole copy in place under its name and on disk.
  std::optional<Error> Finish();

  std::uint64_t Copied() const { return static_cast<std::uint64_t>(offset_); }

 private:
  ReplacingCopy(Fd src, std::string srcPath, std::string destPath, AtomicReplace replace);
  Result<bool> copyUntil(std::chrono::steady_clock::time_point deadline);

  Fd src_;
  std::string srcPath_;
  std::string destPath_;
  AtomicReplace replace_;
  bool ended_ = false;
  off_t offset_ = 0;
  bool inKernel_ = true;  // copy_file_range until the file systems involved refuse it
};

}  // namespace tolv::platform::file
