/*
 * Collects the datagrams sent to a Unix socket and lets a test inspect them or wait for them. The
 * constructor binds the socket before it starts a reader thread, which appends each message to a
 * list under a mutex and signals a condition variable; the query methods copy that list or wait on
 * it. The destructor wakes the reader through an eventfd and joins it before the descriptors are
 * closed. A separate parser turns timestamps into seconds, so they can be compared as numbers.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tolv::testing {

std::vector<std::string> Notification::Assignments() const {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Notification::Has(const std::string& assignment) const {
  for (const auto& a : Assignments())
    if (a == assignment) return true;
  return false;
}

std::string Notification::Value(const std::string& name) const {
  // Comparing with the "=" included keeps READY from matching a longer name such as READYX=1. The
  // first match wins, and an assignment with an empty value looks the same as none.
  for (const auto& a : Assignments())
    if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
  return "";
}

namespace {

bool abstractName(const std::string& path) {
  return path.starts_with('@');
}

}  // namespace

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, since the copy below takes size() + 1 bytes.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  socklen_t size = sizeof addr;
  // An abstract name starts with a NUL byte and is delimited by the address length alone: "@abc"
  // counts four bytes after the offset of sun_path. With the full structure size the trailing
  // zeros would become part of the name.
  if (abstractName(path_)) {
    addr.sun_path[0] = '\0';
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0)
    throw std::runtime_error("cannot bind notify socket " + path_ + ": " + std::strerror(errno));
  // qemu-user has no SO_TIMESTAMPNS (ENOPROTOOPT): there the reader stamps each datagram as it takes it.
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 && errno != ENOPROTOOPT)
    throw std::runtime_error("cannot ask for timestamps on " + path_ + ": " + std::strerror(errno));
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { readLoop(); });
}

NotifySocket::~NotifySocket() {
  const std::uint64_t one = 1;
  // Nothing reads the eventfd's counter back, so it stays readable until the reader sees it.
  [[maybe_unused]] const auto n = ::write(stopFd_, &one, sizeof one);
  reader_.join();
  ::close(stopFd_);
  ::close(fd_);
  if (!abstractName(path_)) ::unlink(path_.c_str());
}

void NotifySocket::readLoop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Stopping is checked before the socket, so datagrams still queued at destruction are dropped.
    if (fds[1].revents != 0) return;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // If poll reported a datagram that is not there, a blocking call would hang here, deaf to
    // stopFd_.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) continue;
    Notification note;
    note.text.assign(buf, static_cast<std::size_t>(n));
    ::clock_gettime(CLOCK_REALTIME, &note.queued);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        std::memcpy(&note.queued, CMSG_DATA(c), sizeof note.queued);
        note.kernelTime = true;
      }
    std::lock_guard lock(mu_);
    received_.push_back(std::move(note));
    changed_.notify_all();
  }
}

std::vector<Notification> NotifySocket::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Notification> NotifySocket::ReceivedUntilNow(std::chrono::milliseconds timeout) {
  const std::string mark = "\x01mark " + std::to_string(++marks_);
  sockaddr_un self{};
  socklen_t size = sizeof self;
  // The socket's own bound address serves as the destination, with its exact length, so this works
  // for paths and abstract names alike.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size) != 0 ||
      ::sendto(fd_, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr*>(&self), size) < 0)
    throw std::runtime_error("cannot send a mark to " + path_ + ": " + std::strerror(errno));
  std::unique_lock lock(mu_);
  const auto marked = [&] {
    return std::find_if(received_.begin(), received_.end(), [&](const auto& n) { return n.text == mark; });
  };
  if (!changed_.wait_for(lock, timeout, [&] { return marked() != received_.end(); }))
    throw std::runtime_error("the mark sent to " + path_ + " did not come back");
  received_.erase(marked());
  return received_;
}

// pred runs with mu_ held, so it must not call back into this object.
bool NotifySocket::WaitFor(const std::function<bool(const std::vector<Notification>&)>& pred,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

double ParseRfc3339(const std::string& text) {
  int y, mo, d, h, mi, s, consumed = 0;
  // %n stores how many characters were read and does not count towards the six conversions.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6)
    return -1;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  double t = static_cast<double>(::timegm(&tm));
  std::string rest = text.substr(static_cast<std::size_t>(consumed));
  if (rest.starts_with(".")) {
    std::size_t end = 1;
    while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    t += std::stod("0" + rest.substr(0, end));
    rest = rest.substr(end);
  }
  if (rest == "Z") return t;
  int oh, om;
  // The offset is taken away to reach UTC: 18:01:00+01:00 becomes 17:01:00, while a negative
  // offset is added.
  if (rest.size() == 6 && std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) == 2)
    return t - (rest[0] == '-' ? -1 : 1) * (oh * 3600.0 + om * 60.0);
  return -1;
}

}  // namespace tolv::testing
