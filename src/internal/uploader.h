#pragma once

// The uploader: every upload task from its first attempt to its quarantine copy, on the HTTP
// engine's thread. The daemon hands it each settled file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/path_sequencer.h"
#include "internal/upload_outcome.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/dir_handle.h"
#include "platform/file_identity.h"
#include "platform/http_engine.h"
#include "platform/log.h"
#include "platform/timer.h"

namespace tolv::internal {

// The upload's clock settings. Tests shrink them; the daemon keeps the defaults.
struct UploaderTiming {
  // The sleeps after the five failed attempts are 1, 2, 4, 8 and 16 times this.
  std::chrono::milliseconds backoffBase{1000};
  // Once connected, an attempt ends when no byte has gone out or come in for this long.
  std::chrono::milliseconds stallTimeout{30000};
  // Making the connection may take this long.
  std::chrono::milliseconds connectTimeout{30000};
  // How long a file must have been left alone before an attempt sends a version other than the one
  // its task was given (the first attempt: any version), judged by the file's own change time. The
  // daemon gives its debounce delay; zero sends whatever version is found.
  std::chrono::milliseconds quiet{0};
  // What the back-off sleeps and the waits for quiet are measured on, and the wall clock that the
  // file's times are compared with; none: the steady and the real-time clock. The time-outs above
  // are libcurl's, on the steady clock always.
  platform::Clock* clock = nullptr;
};

// At most this many requests run at once against one host (and port); further attempts wait in the
// engine, where waiting does not count against any time-out.
inline constexpr int kMaxRequestsPerHost = 4;
// At most this many attempts to one target URL are handed to the engine at once; the tasks after
// them wait in the uploader, where a waiting task costs its own few bytes and no request, body or
// exchange. Other targets have room of their own, so a host that hangs holds up only its own files.
inline constexpr int kMaxAttemptsInEngine = 32;

// Delivers settled files to the API. Every upload task is a small state machine (attempt, back-off
// sleep, cancellation poll, quarantine copy) that runs on the HTTP engine's one thread; a sleeping
// task is an entry in the table of one timer thread, which hands it back to the engine when its
// time has come. So the number of threads does not grow with the number of files.
class Uploader {
 public:
  struct Task;
  // dirs, when given, knows the watched directories (and the quarantine directory) as they were at
  // start: sources are then opened only by name inside that same directory, never through a path a
  // non-root user could have redirected since. Without it the paths are opened as given (regular
  // files only, no final link).
  Uploader(std::string quarantineDir, platform::Logger& log, UploaderTiming timing,
           std::shared_ptr<platform::dir::Registry> dirs = nullptr);
  ~Uploader();  // stops and joins the engine thread; tasks still running end without further records
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Starts one upload task (up to five attempts, then the quarantine copy) and returns at once.
  // While an earlier task of the same filePath is still running (in flight or in back-off), the new
  // one waits and starts only once that one has ended, so the API receives a file's versions in the
  // order they were written. onDone runs once when the task has ended, whatever the outcome, on the
  // engine thread; it also runs (with Abandoned) for a task that the destructor abandons, and for
  // one still waiting behind it.
  // An attempt sends only the version of the file its task was given (the one its first attempt
  // sent), or a later one left alone for timing.quiet; a file changed more lately waits until it is
  // quiet and is looked at again, without counting as a failed attempt.
  // onOpened, when given, runs on the engine thread each time an attempt opens a version it may
  // send, with filePath and that version (nothing when the file could not be opened), before any
  // byte goes out. Unless it answers Current the task ends at once as Withdrawn: nothing is sent,
  // nothing recorded; the quarantine copy is asked the same way before the final record.
  using OnOpened =
      std::function<TaskStanding(const std::string& filePath, const std::optional<platform::FileIdentity>&)>;
  void Upload(std::shared_ptr<platform::CancellationToken> ctx, std::string filePath, std::string targetUrl,
              std::string apiKey, std::function<void(UploadOutcome)> onDone, OnOpened onOpened = nullptr);

  // Attempts that failed since the uploader was made. Any thread.
  std::uint64_t FailedAttempts() const { return failedAttempts_.load(std::memory_order_relaxed); }

  // Runs fn on the engine thread soon, after the work already handed to it. Any thread.
  void Post(std::function<void()> fn);
  // Runs fn on the thread of the back-off sleeps soon. Any thread.
  void PostToSleeps(std::function<void()> fn);

 private:
  void adopt(std::shared_ptr<Task> task);
  void beginAttempt(Task& t);
  bool endIfCancelled(Task& t);
  void attempt(Task& t);
  void leftEngine(Task& t);
  void admitWaiting(const std::string& targetUrl);
  std::optional<platform::Error> tryUpload(Task& t);
  struct Verdict;
  Verdict admit(Task& t, const struct stat* opened);
  platform::Clock::Duration untilQuiet(const struct stat& st) const;
  void waitForQuiet(Task& t, platform::Clock::Duration wait, bool beforeCopy);
  platform::Result<platform::file::Fd> openSource(const std::string& filePath, struct stat* info);
  void dropHeldDirs();
  void finishTryUpload(Task& t, platform::Result<platform::HttpResponse> r);
  void failAttempt(Task& t, const platform::Error& err);
  void afterSleep(Task& t);
  void stepQuarantine(Task& t);
  void endTask(Task& t, UploadOutcome outcome) noexcept;

  const std::string quarantineDir_;
  platform::Logger& log_;
  const UploaderTiming timing_;
  platform::Clock& clock_;
  const std::shared_ptr<platform::dir::Registry> dirs_;
  // Outlives the tasks: an abandoned task's report ends the ones waiting behind it.
  PathSequencer sequencer_;
  // The running tasks and their turns in the engine. Engine thread only, then the destructor's once
  // the engine has stopped.
  struct TaskTable;
  std::unique_ptr<TaskTable> table_;
  std::atomic<std::uint64_t> failedAttempts_{0};
  // The back-off sleeps; its thread stopped before the engine, so no sleep that ends hands a task to
  // an engine that is going away, and the queue itself kept until the engine has stopped.
  std::unique_ptr<platform::TimerQueue> sleeps_;
  // Declared last: stopped first, so no callback runs while the fields above go away.
  std::unique_ptr<platform::HttpEngine> engine_;
  // What the engine's own thread and the sleeps' thread use: set once before any task, never written
  // again, while the destructor's reset of engine_ writes that pointer before it joins the thread.
  platform::HttpEngine* http_ = nullptr;
};

// quarantineDir is taken unchanged; empty turns the quarantine copy off.
std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, platform::Logger& log,
                                      UploaderTiming timing = {},
                                      std::shared_ptr<platform::dir::Registry> dirs = nullptr);

}  // namespace tolv::internal
