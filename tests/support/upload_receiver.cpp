#include "support/upload_receiver.h"

#include <httplib.h>

#include <stdexcept>

namespace tolv::testing {

UploadReceiver::UploadReceiver() : server_(std::make_unique<httplib::Server>()) {
  // Enough workers that a daemon's pool of kept-alive connections never waits for a free one. The
  // accept loop makes its task queue once it runs, and only from then on does stop() end it.
  server_->new_task_queue = [this] {
    running_.set_value();
    return new httplib::ThreadPool(64);
  };
  // Without it a response written in two pieces waits for the client's delayed ACK, 40 ms a request.
  server_->set_tcp_nodelay(true);
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedUpload up;
    up.target = req.path;
    up.authorization = req.get_header_value("Authorization");
    if (req.has_file("file")) {
      const auto part = req.get_file_value("file");
      up.fileName = part.filename;
      up.content = part.content;
    }
    up.at = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    const std::size_t index = uploads_.size();
    uploads_.push_back(std::move(up));
    const int status = status_;
    const auto delay = delay_;
    changed_.notify_all();
    if (delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    uploads_[index].answered = std::chrono::steady_clock::now();
    res.status = status;
    res.set_content(status >= 200 && status < 300 ? "ok" : "refused", "text/plain");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("upload receiver: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // So that the destructor's stop() cannot come too early and hang.
  running_.get_future().wait();
}

UploadReceiver::~UploadReceiver() {
  server_->stop();
  thread_.join();
}

std::string UploadReceiver::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void UploadReceiver::AnswerWith(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void UploadReceiver::DelayAnswers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<ReceivedUpload> UploadReceiver::Uploads() {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::size_t UploadReceiver::Count() {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

bool UploadReceiver::WaitForCount(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return uploads_.size() >= n; });
}

bool UploadReceiver::WaitFor(const std::function<bool(const std::vector<ReceivedUpload>&)>& pred,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(uploads_); });
}

}  // namespace tolv::testing
