#include "internal/path_sequencer.h"

#include <utility>

namespace tolv::internal {

void PathSequencer::Run(const std::string& path, Start start, OnDone onDone) {
  const std::string* key = nullptr;
  {
    std::lock_guard lock(mu_);
    auto [it, first] = running_.try_emplace(path);
    if (!first) {
      it->second.push_back({std::move(start), std::move(onDone)});
      return;
    }
    key = &it->first;
  }
  launch(*key, std::move(start), std::move(onDone));
}

// Called without the lock: a task may end (and call back) before start returns. key is the path's
// entry in running_, which stays (and so does the text) until the last task of the path has ended.
void PathSequencer::launch(const std::string& key, Start start, OnDone onDone) {
  start([this, key = &key, onDone = std::move(onDone)](UploadOutcome outcome) {
    if (onDone) onDone(outcome);
    ended(*key, outcome);
  });
}

// key is the path's entry in running_: gone once it is erased here.
void PathSequencer::ended(const std::string& key, UploadOutcome outcome) {
  std::vector<Waiting> abandoned;
  Waiting next;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(key);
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
  if (next.start) launch(key, std::move(next.start), std::move(next.onDone));
}

}  // namespace tolv::internal
