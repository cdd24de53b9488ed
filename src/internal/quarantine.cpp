/*
 * Copies a file that failed to upload into the quarantine directory and records how that ended.
 * Begin finds the directory, then takes the opened source and creates the copy; from there the
 * caller repeats Step until it gives an outcome, as copyToQuarantine does in one go. An end inside
 * Begin comes back as an UploadOutcome in place of the copy object, its record already written.
 * RemoveUnfinishedCopies clears up what a killed run left.
 */
#include "internal/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <utility>

#include "platform/open_regular.h"
#include "platform/path.h"

namespace tolv::internal {

using platform::Error;
using platform::Result;
namespace dir = platform::dir;

namespace {

constexpr mode_t kDirMode = 0755;
// For a name not yet taken; a copy that replaces an older one keeps the older one's mode.
constexpr mode_t kCopyMode = 0644;

// The quarantine directory to write into: the one taken up while its path still leads there; else
// the path walked again, which creates a directory removed meanwhile and takes up one put in its
// place, but never follows a link that a non-root user could have planted.
Result<dir::Handle> quarantineHandle(const std::string& quarantineDir, dir::Registry* dirs) {
  if (dirs != nullptr) {
    if (auto held = dirs->Verified(quarantineDir)) return held;
  }
  auto made = dir::MakeDirs(quarantineDir, kDirMode);
  // Held from now on, so the next copy can use this directory without walking the path again.
  if (made && dirs != nullptr) dirs->Set(*made);
  return made;
}

Result<platform::file::Fd> openSource(const std::string& filePath, dir::Registry* dirs) {
  // By way of the held directory, a source whose watched directory was swapped is refused, not
  // read from the new place.
  if (dirs != nullptr) return dirs->OpenFile(filePath);
  return platform::file::OpenRegular(filePath);
}

}  // namespace

std::variant<UploadOutcome, QuarantineCopy> QuarantineCopy::Begin(const std::string& quarantineDir,
                                                                  const std::string& filePath,
                                                                  platform::Logger& log, dir::Registry* dirs,
                                                                  platform::file::ReplaceOps& ops) {
  // Quarantine off opens nothing.
  auto source = quarantineDir.empty() ? Result<platform::file::Fd>(std::unexpected(Error("not opened")))
                                      : openSource(filePath, dirs);
  // An error of the open travels on as a value, so that a quarantine directory that cannot be had
  // is reported first.
  return Begin(quarantineDir, filePath, std::move(source), log, dirs, ops);
}

std::variant<UploadOutcome, QuarantineCopy> QuarantineCopy::Begin(const std::string& quarantineDir,
                                                                  const std::string& filePath,
                                                                  Result<platform::file::Fd> src,
                                                                  platform::Logger& log, dir::Registry* dirs,
                                                                  platform::file::ReplaceOps& ops) {
  if (quarantineDir.empty()) {
    log.Info("Quarantine disabled, keeping failed file in original directory",
             {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return UploadOutcome::KeptInPlace;
  }
  auto qdir = quarantineHandle(quarantineDir, dirs);
  if (!qdir) {
    log.Error("Failed to create quarantine directory",
              {{"dir", quarantineDir}, {"error", qdir.error().message()}});
    return UploadOutcome::QuarantineFailed;
  }
  // For /in/f.pdf and /q this gives f.pdf and /q/f.pdf: the bare name goes with the directory's
  // descriptor, the full path into the records.
  const std::string name(platform::path::Base(filePath));
  const std::string destPath = platform::path::Join(quarantineDir, name);
  // Looked at only now, after the directory has been made: a vanished source still leaves a new,
  // empty quarantine directory.
  if (!src) {
    log.Error("Failed to open source file for quarantine copy",
              {{"file", filePath}, {"error", src.error().message()}});
    return UploadOutcome::QuarantineFailed;
  }
  auto copy = platform::file::ReplacingCopy::Begin(std::move(*src), filePath, qdir->fd.get(), name, destPath,
                                                   kCopyMode, ops);
  if (!copy) {
    log.Error("Failed to create quarantine copy",
              {{"file", filePath}, {"dest", destPath}, {"error", copy.error().message()}});
    return UploadOutcome::QuarantineFailed;
  }
  return QuarantineCopy(std::move(*copy), filePath, destPath, log);
}

QuarantineCopy::QuarantineCopy(platform::file::ReplacingCopy copy, std::string filePath, std::string destPath,
                               platform::Logger& log)
    : copy_(std::move(copy)), filePath_(std::move(filePath)), destPath_(std::move(destPath)), log_(&log) {}

std::optional<UploadOutcome> QuarantineCopy::Step(std::chrono::steady_clock::time_point deadline) {
  try {
    auto done = copy_.Step(deadline);
    if (!done) return failed(done.error());
    // The deadline came first: no record yet, and the caller has to call again.
    if (!*done) return std::nullopt;
    // Having copied every byte is not enough: the success record below waits for Finish, and an
    // error here still ends as a failed copy.
    if (auto err = copy_.Finish()) return failed(*err);
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the copy fails, the task still ends.
    return failed(Error(std::string("copy: ") + e.what()));
  }
  log_->Info("Copied failed file to quarantine",
             {{"file", filePath_}, {"dest", destPath_}, {"status", "failed_quarantined_copy"}});
  return UploadOutcome::Quarantined;
}

UploadOutcome QuarantineCopy::failed(const Error& err) {
  log_->Error("Failed to copy file to quarantine",
              {{"file", filePath_}, {"dest", destPath_}, {"error", err.message()}});
  return UploadOutcome::QuarantineFailed;
}

UploadOutcome copyToQuarantine(const std::string& quarantineDir, const std::string& filePath,
                               platform::Logger& log, dir::Registry* dirs, platform::file::ReplaceOps& ops) {
  auto begun = QuarantineCopy::Begin(quarantineDir, filePath, log, dirs, ops);
  if (auto* outcome = std::get_if<UploadOutcome>(&begun)) return *outcome;
  auto& copy = std::get<QuarantineCopy>(begun);
  for (;;) {
    // The furthest possible deadline does not cut a step short; the loop still covers one that
    // returns without an outcome.
    if (auto outcome = copy.Step(std::chrono::steady_clock::time_point::max())) return *outcome;
  }
}

void RemoveUnfinishedCopies(const dir::Handle& qdir, platform::Logger& log) {
  const auto copyOfARoutedFile = [](std::string_view name) {
    std::string ext(platform::path::Ext(name));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 0x7f give where char is signed. X.JSON gives .json and matches.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A name cut to fit its temporary name has lost its extension.
    return ext == ".pdf" || ext == ".json" || name.size() == platform::file::kTemporaryNameCut;
  };
  auto removed = platform::file::RemoveLeftTemporaries(qdir.fd.get(), qdir.path, copyOfARoutedFile);
  // A failed search is only a warning; the caller gets no sign of it and goes on.
  if (!removed) {
    log.Warn("Failed to look for unfinished quarantine copies",
             {{"dir", qdir.path}, {"error", removed.error().message()}});
    return;
  }
  for (const auto& name : *removed)
    log.Info("Removed unfinished quarantine copy left by an earlier run",
             {{"file", platform::path::Join(qdir.path, name)}});
}

}  // namespace tolv::internal
