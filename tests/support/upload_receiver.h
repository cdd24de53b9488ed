#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tolv::testing {

// One upload as the receiver saw it.
struct ReceivedUpload {
  std::string target;         // request path, "/api"
  std::string authorization;  // the Authorization header as sent
  std::string fileName;       // the "file" part's file name; empty when the form had no such part
  std::string content;        // the "file" part's content
  std::chrono::steady_clock::time_point at;        // when it arrived whole
  std::chrono::steady_clock::time_point answered;  // when its answer was sent
};

// A real HTTP server on 127.0.0.1 (an ephemeral port) that accepts multipart uploads and records
// them. Answers 200 unless a status is set.
class UploadReceiver {
 public:
  UploadReceiver();
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // "http://127.0.0.1:PORT"
  std::string BaseUrl() const;

  // Every later upload is answered with this status (recorded all the same).
  void AnswerWith(int status);
  // Every later upload is recorded on arrival, then answered only after this delay.
  void DelayAnswers(std::chrono::milliseconds delay);

  std::vector<ReceivedUpload> Uploads();
  std::size_t Count();
  // Waits until at least n uploads have arrived; false on time-out.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout);
  // Waits until pred holds for the uploads so far; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<ReceivedUpload>&)>& pred,
               std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::promise<void> running_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ReceivedUpload> uploads_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
};

}  // namespace tolv::testing
