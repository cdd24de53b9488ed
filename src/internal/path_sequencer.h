#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/upload_outcome.h"

namespace tolv::internal {

// Keeps the upload tasks of one path in a row: a path that settles again while its earlier task is
// still running (in flight or in back-off) gets its new task started only once the earlier one has
// ended, so the API receives the versions of a file in the order they were written. Tasks of
// different paths run side by side as before. Safe for use from several threads.
class PathSequencer {
 public:
  using OnDone = std::function<void(UploadOutcome)>;
  // Starts one upload task; the task calls the given function once, with its outcome, when it ends.
  using Start = std::function<void(OnDone)>;

  // Runs start now when no task of path is running, else once every earlier one has ended. onDone
  // gets this task's own outcome. When an earlier task is abandoned (the engine stopped), the tasks
  // waiting behind it are never started and end as abandoned too.
  void Run(const std::string& path, Start start, OnDone onDone);

 private:
  struct Waiting {
    Start start;
    OnDone onDone;
  };
  void launch(const std::string& key, Start start, OnDone onDone);
  void ended(const std::string& key, UploadOutcome outcome);

  std::mutex mu_;
  // One entry per path with a running task: the tasks waiting behind it, oldest first. Almost
  // always empty, so a vector, which costs nothing until something waits.
  std::unordered_map<std::string, std::vector<Waiting>> running_;
};

}  // namespace tolv::internal
