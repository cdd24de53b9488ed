#pragma once

// A counter of running tasks that a thread can wait on until it is zero. The daemon counts its upload
// tasks in one, from the file handler's add to the task's end, and waits on it at shutdown.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolv::platform {

// Add before a task starts, Done when it ends, Wait until the count is zero. An Add while the count is
// above zero extends a running Wait.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits until the count is zero (true) or the deadline has passed (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  int Count();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace tolv::platform
