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
  Withdrawn,         // the file is another task's now (a newer version), or gone: nothing was sent
};

// What the keeper of the owed files says of a task when an attempt has opened the file.
enum class TaskStanding {
  Current,     // the task still has the file: the attempt goes on
  Superseded,  // a newer version has a task of its own, which sends it
  Dropped,     // a comparison found the file gone: nothing is left to send
};

// True for the outcomes after which nothing more is owed for the file.
constexpr bool Settled(UploadOutcome o) {
  return o == UploadOutcome::Delivered || o == UploadOutcome::Quarantined || o == UploadOutcome::KeptInPlace;
}

}  // namespace tolv::internal
