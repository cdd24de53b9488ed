#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace tolv::platform::file {

// A copy of an open file into a held directory under one name, made so that it never destroys what
// is there: the bytes go to a new temporary file (created exclusively, never through a link) which is
// renamed over the name only once it is whole. Until then, and after any failure, the name keeps
// what it held, and the temporary file is removed. Nothing is ever written through the name itself,
// so neither a link planted there nor a file with further hard links is written through.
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
                                     std::string destPath, mode_t newFileMode);

  ReplacingCopy(ReplacingCopy&& other) noexcept;
  ReplacingCopy& operator=(ReplacingCopy&&) = delete;
  ReplacingCopy(const ReplacingCopy&) = delete;
  ReplacingCopy& operator=(const ReplacingCopy&) = delete;
  ~ReplacingCopy();  // a copy not finished leaves nothing behind

  // Copies on until the source's end or until the deadline has passed, whichever comes first (at
  // least one chunk); true once the whole source has been copied.
  Result<bool> Step(std::chrono::steady_clock::time_point deadline);

  // Puts the whole copy in place under its name.
  std::optional<Error> Finish();

  std::uint64_t Copied() const { return static_cast<std::uint64_t>(offset_); }

 private:
  ReplacingCopy() = default;
  Error fail(std::string_view op, const std::string& path, int err);
  void removeTemp();

  Fd src_;
  Fd dir_;
  Fd tmp_;
  std::string srcPath_;
  std::string name_;
  std::string destPath_;
  std::string tmpName_;  // empty once renamed or removed
  off_t offset_ = 0;
  bool inKernel_ = true;  // copy_file_range until the file systems involved refuse it
};

// Puts data under name in the directory dirFd the same way, whole: a new temporary file beside it
// (created exclusively, never through a link) gets the data and mode (the umask aside), then is renamed
// over the name. Whatever is there, a link included, is replaced and never written through; after a
// failure the name keeps what it held and the temporary file is gone. Not synced: for a small file
// rewritten again and again, whose loss in a power cut costs nothing. shownPath names it in errors.
std::optional<Error> ReplaceContentAt(int dirFd, const std::string& name, const std::string& shownPath,
                                      std::string_view data, mode_t mode);

}  // namespace tolv::platform::file
