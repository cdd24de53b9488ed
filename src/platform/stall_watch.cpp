#include "platform/stall_watch.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tolv::platform {

namespace {

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

void ConnectionSockets::Opened(int fd, std::uint64_t request) {
  // A number the kernel hands out again after a close belongs to the new socket alone.
  Socket& s = open_[fd];
  s = Socket{};
  s.opener = request;
}

void ConnectionSockets::Closed(int fd) {
  open_.erase(fd);
}

// A request that opened a socket runs on the connection it made; any other one was given a pooled
// connection, which has run a request before.
int ConnectionSockets::Connected(std::uint64_t request, const ConnectionEnds& ends) {
  int made = -1;
  int madeCount = 0;
  int pooled = -1;
  for (auto& [fd, s] : open_) {
    if (!s.connected) {
      if (s.opener == request) {
        made = fd;
        ++madeCount;
      }
    } else if (s.localPort == ends.localPort && s.remotePort == ends.remotePort &&
               s.localIp == ends.localIp && s.remoteIp == ends.remoteIp) {
      pooled = fd;
    }
  }
  if (madeCount == 0) return pooled;
  // libcurl closes the sockets of the attempts that lost the race to connect before the request
  // starts; were one still open, the winner would not be known.
  if (madeCount > 1) return -1;
  Socket& s = open_[made];
  s.connected = true;
  s.localIp = ends.localIp;
  s.localPort = ends.localPort;
  s.remoteIp = ends.remoteIp;
  s.remotePort = ends.remotePort;
  return made;
}

void StallWatch::Begin(CURL* easy, ConnectionSockets& sockets, Clock::time_point now) {
  sockets_ = &sockets;
  request_ = sockets.NewRequest();
  sock_ = -1;
  lastUp_ = lastDown_ = -1;
  lastUnacked_ = -1;
  lastProgress_ = now;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  // libcurl closes a connection with the callback of the request that opened it, often long after
  // that request has gone: the engine-wide table is what outlives it.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

curl_socket_t StallWatch::onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) noexcept {
  auto* w = static_cast<StallWatch*>(user);
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    w->sockets_->Opened(fd, w->request_);
  } catch (...) {
    // Without its entry the request runs unwatched by its send queue, as if no socket were known.
  }
  return fd;
}

int StallWatch::onCloseSocket(void* user, curl_socket_t fd) noexcept {
  static_cast<ConnectionSockets*>(user)->Closed(fd);
  return ::close(fd);
}

// Called once the request's connection is made or taken from the pool, before it sends anything.
int StallWatch::onConnected(void* user, char* remoteIp, char* localIp, int remotePort,
                            int localPort) noexcept {
  auto* w = static_cast<StallWatch*>(user);
  try {
    w->sock_ = w->sockets_->Connected(w->request_, {localIp, localPort, remoteIp, remotePort});
  } catch (...) {
    w->sock_ = -1;
  }
  return CURL_PREREQFUNC_OK;
}

bool StallWatch::Stalled(CURL* easy, Clock::time_point now, std::chrono::milliseconds timeout) {
  curl_off_t up = 0;
  curl_off_t down = 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // What libcurl has written may still sit in the kernel's send buffer, which on a slow link takes
  // many seconds to drain: the peer taking bytes from it is progress too.
  int unacked = 0;
  if (sock_ < 0 || ::ioctl(sock_, SIOCOUTQ, &unacked) != 0) unacked = 0;
  if (pretransfer == 0 || up != lastUp_ || down != lastDown_ || headBytes_ != lastHeadBytes_ ||
      unacked != lastUnacked_) {
    lastUp_ = up;
    lastDown_ = down;
    lastUnacked_ = unacked;
    lastHeadBytes_ = headBytes_;
    lastProgress_ = now;
    return false;
  }
  return now - lastProgress_ >= timeout;
}

std::string StallWatch::Describe(std::chrono::milliseconds timeout, bool get, std::uint64_t bodySize) const {
  const std::string after = "no progress for " + durationText(timeout);
  if (get) return after + " waiting for the answer to a GET";
  const auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(lastUp_ - std::max(lastUnacked_, 0), 0));
  if (sent < bodySize) {
    return after + " after sending " + std::to_string(sent) + " of " + std::to_string(bodySize) + " bytes";
  }
  if (headBytes_ == 0)
    return after + " waiting for an answer after sending all " + std::to_string(bodySize) + " bytes";
  return after + " while receiving the answer";
}

}  // namespace tolv::platform
