#pragma once

// A service manager's notification socket as a test binds it: a datagram socket at a path, or under a
// name in the abstract namespace when the name starts with '@' (either is the value for NOTIFY_SOCKET),
// whose messages are collected in the background, each with the time the kernel queued it, so their
// order against a process's other output can be told afterwards.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolv::testing {

struct Notification {
  std::string text;
  std::timespec queued{};   // CLOCK_REALTIME when the datagram was queued (taken, under qemu-user)
  bool kernelTime = false;  // queued is the kernel's; the reader's own is later than the send

  // The "NAME=value" lines of the message.
  std::vector<std::string> Assignments() const;
  // Whether the message holds this very assignment ("READY=1").
  bool Has(const std::string& assignment) const;
  // The value the message gives NAME; empty when it gives none.
  std::string Value(const std::string& name) const;
};

class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }
  std::vector<Notification> Received();
  // Everything sent to the socket before this call, and nothing else: the socket sends itself a mark
  // and waits for it, so what was queued before has been read. Throws when the mark does not come.
  std::vector<Notification> ReceivedUntilNow(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until pred(everything received so far) holds; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<Notification>&)>& pred,
               std::chrono::milliseconds timeout);

 private:
  void readLoop();

  std::string path_;
  int fd_ = -1;
  unsigned marks_ = 0;
  int stopFd_ = -1;  // an eventfd that ends the reader
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Notification> received_;
  std::thread reader_;
};

// Seconds since the epoch of an RFC 3339 time ("2026-12-15T17:01:00Z", "...T18:01:00.25+01:00"), with
// its fraction; -1 when the text is not one.
double ParseRfc3339(const std::string& text);

}  // namespace tolv::testing
