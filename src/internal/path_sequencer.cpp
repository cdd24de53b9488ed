#include "internal/path_sequencer.h"

#include <utility>

namespace tolv::internal {

void PathSequencer::Run(const std::string& path, Start start, OnDone onDone) {
  {
    std::lock_guard lock(mu_);
    auto [it, first] = running_.try_emplace(path);
    if (!first) {
      it->second.push_back({std::move(start), std::move(onDone)});
      return;
    }
  }
  launch(path, std::move(start), std::move(onDone));
}

// Called without the lock: a task may end (and call back) before start returns.
void PathSequencer::launch(const std::string& path, Start start, OnDone onDone) {
  start([this, path, onDone = std::move(onDone)](UploadOutcome outcome) {
    if (onDone) onDone(outcome);
    ended(path, outcome);
  });
}

void PathSequencer::ended(const std::string& path, UploadOutcome outcome) {
  std::vector<Waiting> abandoned;
  Waiting next;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(path);
    if (it == running_.end()) return;
    if (it->second.empty()) {
      running_.erase(it);
      return;
    }
    if (outcome == UploadOutcome::Abandoned) {
      abandoned.swap(it->second);
      running_.erase(it);
    } else {
      next = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
  }
  for (auto& w : abandoned)
    if (w.onDone) w.onDone(UploadOutcome::Abandoned);
  if (next.start) launch(path, std::move(next.start), std::move(next.onDone));
}

}  // namespace tolv::internal
