#pragma once

namespace tolv::internal {

// How an upload task ended. The daemon keeps a file owed until its task has settled it.
enum class UploadOutcome {
  Delivered,         // the API took the file
  Quarantined,       // every attempt failed; the copy is in the quarantine directory
  KeptInPlace,       // every attempt failed; quarantine is off, the file stays where it is
  QuarantineFailed,  // every attempt failed and no copy could be made
  Cancelled,         // the daemon is shutting down; the file was not (completely) sent
  Abandoned,         // the engine stopped with the task still running; nothing was recorded
};

// True for the outcomes after which nothing more is owed for the file.
constexpr bool Settled(UploadOutcome o) {
  return o == UploadOutcome::Delivered || o == UploadOutcome::Quarantined || o == UploadOutcome::KeptInPlace;
}

}  // namespace tolv::internal
