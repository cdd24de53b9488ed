#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "internal/upload_outcome.h"
#include "platform/atomic_replace.h"
#include "platform/dir_handle.h"
#include "platform/log.h"
#include "platform/replacing_copy.h"

namespace tolv::internal {

// The copy of one file that failed every upload attempt into the quarantine directory (taken as
// configured; empty means quarantine is off), with its record. The source is never changed, and an
// older copy of the same name is replaced only once the new one is whole.
//
// Nothing is reached through a path that a non-root user could have redirected: the quarantine
// directory is the one taken up in dirs when its path still leads there, else the path is walked
// again (creating what is missing, refusing a link that root does not own); the source is opened by
// name in its watched directory as taken up. Without dirs the quarantine path is walked the same way
// at every copy and the source opened as given.
//
// The copy itself runs in steps, so a large file does not hold up a thread that serves others.
class QuarantineCopy {
 public:
  // Everything up to the copy's first byte. Gives the outcome when the work ends here (quarantine
  // off, the directory or source cannot be had, the copy cannot be created), its record written.
  // ops: how the copy is made durable (tests record it).
  static std::variant<UploadOutcome, QuarantineCopy> Begin(
      const std::string& quarantineDir, const std::string& filePath, platform::Logger& log,
      platform::dir::Registry* dirs = nullptr,
      platform::file::ReplaceOps& ops = platform::file::ReplaceOps::System());
  // The same with the source already opened (or the error of that open), for a caller that looked
  // at the version before deciding to copy it.
  static std::variant<UploadOutcome, QuarantineCopy> Begin(
      const std::string& quarantineDir, const std::string& filePath,
      platform::Result<platform::file::Fd> source, platform::Logger& log,
      platform::dir::Registry* dirs = nullptr,
      platform::file::ReplaceOps& ops = platform::file::ReplaceOps::System());

  // Copies on until the deadline; once the copy has ended, its outcome (its record written). A copy
  // is reported made only once it is on disk under its name.
  std::optional<UploadOutcome> Step(std::chrono::steady_clock::time_point deadline);

 private:
  QuarantineCopy(platform::file::ReplacingCopy copy, std::string filePath, std::string destPath,
                 platform::Logger& log);
  UploadOutcome failed(const platform::Error& err);

  platform::file::ReplacingCopy copy_;
  std::string filePath_;
  std::string destPath_;
  platform::Logger* log_;
};

// The whole copy at once, for a caller with nothing else to serve meanwhile.
UploadOutcome copyToQuarantine(const std::string& quarantineDir, const std::string& filePath,
                               platform::Logger& log, platform::dir::Registry* dirs = nullptr,
                               platform::file::ReplaceOps& ops = platform::file::ReplaceOps::System());

// At start, before any copy is made: removes the temporary files of copies that a kill cut short in
// the quarantine directory held as qdir, with one record each. Only names of the form a copy of a
// routed file (".pdf", ".json") gets are looked at; see platform::file::RemoveLeftTemporaries.
void RemoveUnfinishedCopies(const platform::dir::Handle& qdir, platform::Logger& log);

}  // namespace tolv::internal
