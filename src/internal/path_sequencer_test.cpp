#include "internal/path_sequencer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolv::internal {
namespace {

using ::testing::ElementsAre;

// Upload tasks that run until the test ends them.
struct Tasks {
  std::vector<std::string> started;
  std::vector<PathSequencer::OnDone> running;
  std::vector<std::string> ended;

  void Run(PathSequencer& seq, const std::string& path, const std::string& name) {
    seq.Run(
        path,
        [this, name](PathSequencer::OnDone done) {
          started.push_back(name);
          running.push_back(std::move(done));
        },
        [this, name](UploadOutcome o) { ended.push_back(name + ":" + std::to_string(static_cast<int>(o))); });
  }
  void End(std::size_t i, UploadOutcome o) { running.at(i)(o); }
};

TEST(PathSequencer, ATaskOfAPathThatIsStillRunningWaitsForIt) {
  PathSequencer seq;
  Tasks t;
  t.Run(seq, "/in/a.pdf", "a1");
  t.Run(seq, "/in/b.pdf", "b1");  // another path is not held up
  t.Run(seq, "/in/a.pdf", "a2");
  t.Run(seq, "/in/a.pdf", "a3");
  EXPECT_THAT(t.started, ElementsAre("a1", "b1"));

  t.End(0, UploadOutcome::Quarantined);
  EXPECT_THAT(t.started, ElementsAre("a1", "b1", "a2"));
  t.End(2, UploadOutcome::Cancelled);
  EXPECT_THAT(t.started, ElementsAre("a1", "b1", "a2", "a3"));
  t.End(3, UploadOutcome::Delivered);
  t.End(1, UploadOutcome::Delivered);
  // Each task reports its own outcome, and its end comes before the next task's start.
  EXPECT_THAT(t.ended, ElementsAre("a1:1", "a2:4", "a3:0", "b1:0"));

  t.Run(seq, "/in/a.pdf", "a4");  // nothing of the path runs any more
  EXPECT_EQ(t.started.back(), "a4");
}

TEST(PathSequencer, TasksWaitingBehindAnAbandonedOneEndAbandonedWithoutStarting) {
  PathSequencer seq;
  Tasks t;
  t.Run(seq, "/in/a.pdf", "a1");
  t.Run(seq, "/in/a.pdf", "a2");
  t.Run(seq, "/in/a.pdf", "a3");
  t.End(0, UploadOutcome::Abandoned);
  EXPECT_THAT(t.started, ElementsAre("a1"));
  EXPECT_THAT(t.ended, ElementsAre("a1:5", "a2:5", "a3:5"));
}

TEST(PathSequencer, NoTwoTasksOfOnePathOverlapWhenTheyEndOnAnotherThread) {
  constexpr int kTasks = 200;
  PathSequencer seq;
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::deque<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    seq.Run(
        "/in/a.pdf",
        [&](PathSequencer::OnDone onDone) {
          if (active.fetch_add(1) != 0) ++overlaps;
          // The task ends on a thread of its own, as on the engine's.
          std::lock_guard lock(mu);
          threads.emplace_back([&active, onDone = std::move(onDone)] {
            active.fetch_sub(1);
            onDone(UploadOutcome::Delivered);
          });
        },
        [&](UploadOutcome) { ++done; });
  }
  // Each next task starts on the thread that ended the one before it.
  for (int joined = 0; joined < kTasks; ++joined) {
    std::thread next;
    while (!next.joinable()) {
      {
        std::lock_guard lock(mu);
        if (static_cast<int>(threads.size()) > joined) next = std::move(threads[joined]);
      }
      if (!next.joinable()) std::this_thread::yield();
    }
    next.join();
  }
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace tolv::internal
