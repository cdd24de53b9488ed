#include "internal/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/path.h"

namespace tolv::internal {

using platform::Error;
using platform::Result;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kCopyMode = 0644;

// The destination is opened without truncation first: when it is the source itself under another
// name (a quarantine directory linked to a watched one), truncating would destroy the very file.
Result<platform::file::Fd> openQuarantineCopy(const std::string& destPath, int srcFd) {
  auto dst = platform::file::OpenRegular(destPath, O_WRONLY | O_CREAT, kCopyMode);
  if (!dst) return dst;
  struct stat s {};
  struct stat d {};
  if (::fstat(srcFd, &s) != 0 || ::fstat(dst->get(), &d) != 0) {
    return std::unexpected(Error::FromErrno("stat", destPath, errno));
  }
  if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
    return std::unexpected(Error("open " + destPath + ": is the source file itself"));
  }
  if (::ftruncate(dst->get(), 0) != 0) return std::unexpected(Error::FromErrno("truncate", destPath, errno));
  return dst;
}

}  // namespace

UploadOutcome copyToQuarantine(const std::string& quarantineDir, const std::string& filePath,
                               platform::Logger& log) {
  if (quarantineDir.empty()) {
    log.Info("Quarantine disabled, keeping failed file in original directory",
             {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return UploadOutcome::KeptInPlace;
  }
  if (auto err = platform::file::MkdirAll(quarantineDir, kDirMode)) {
    log.Error("Failed to create quarantine directory", {{"dir", quarantineDir}, {"error", err->message()}});
    return UploadOutcome::QuarantineFailed;
  }
  const std::string destPath = platform::path::Join(quarantineDir, platform::path::Base(filePath));
  auto src = platform::file::OpenRegular(filePath);
  if (!src) {
    log.Error("Failed to open source file for quarantine copy",
              {{"file", filePath}, {"error", src.error().message()}});
    return UploadOutcome::QuarantineFailed;
  }
  auto dst = openQuarantineCopy(destPath, src->get());
  if (!dst) {
    log.Error("Failed to create quarantine copy",
              {{"file", filePath}, {"dest", destPath}, {"error", dst.error().message()}});
    return UploadOutcome::QuarantineFailed;
  }
  if (auto err = platform::file::Copy(src->get(), filePath, dst->get(), destPath)) {
    log.Error("Failed to copy file to quarantine",
              {{"file", filePath}, {"dest", destPath}, {"error", err->message()}});
    return UploadOutcome::QuarantineFailed;
  }
  log.Info("Copied failed file to quarantine",
           {{"file", filePath}, {"dest", destPath}, {"status", "failed_quarantined_copy"}});
  return UploadOutcome::Quarantined;
}

}  // namespace tolv::internal
