#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/cancel.h"
#include "platform/log.h"

namespace tolv::internal {

// The engine's clock settings. Tests shrink them; the daemon keeps the defaults.
struct UploaderTiming {
  // The sleeps after the five failed attempts are 1, 2, 4, 8 and 16 times this.
  std::chrono::milliseconds backoffBase{1000};
  // The whole of one request: connecting, sending, redirects and reading the answer.
  std::chrono::milliseconds requestTimeout{30000};
};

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

// At most this many requests run at once against one host (and port); further attempts wait in the
// engine, where waiting does not count against their request time-out.
inline constexpr int kMaxRequestsPerHost = 4;

// Delivers settled files to the API: one engine thread runs every upload task as a small state
// machine (attempts over one shared connection pool, back-off sleeps, cancellation, the quarantine
// copy), so the number of threads does not grow with the number of files.
class Uploader {
 public:
  class Engine;
  explicit Uploader(std::unique_ptr<Engine> engine);
  ~Uploader();  // stops and joins the engine thread; tasks still running end without further records
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Starts one upload task (up to five attempts, then the quarantine copy) and returns at once.
  // onDone runs once when the task has ended, whatever the outcome, on the engine thread; it also
  // runs (with Abandoned) for a task that the destructor abandons.
  void Upload(std::shared_ptr<platform::CancellationToken> ctx, std::string filePath, std::string targetUrl,
              std::string apiKey, std::function<void(UploadOutcome)> onDone);

 private:
  std::unique_ptr<Engine> engine_;
};

// quarantineDir is taken unchanged; empty turns the quarantine copy off.
std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, platform::Logger& log,
                                      UploaderTiming timing = {});

}  // namespace tolv::internal
