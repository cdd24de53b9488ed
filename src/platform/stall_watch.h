#pragma once

// Tells a request that still moves from one that is stuck, by the bytes libcurl counts and by the
// send queue of the socket its connection runs on. Used by the HTTP engine only.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolv::platform {

// Both ends of a TCP connection as libcurl reports them for every request that runs on it.
struct ConnectionEnds {
  std::string_view localIp;
  int localPort = 0;
  std::string_view remoteIp;
  int remotePort = 0;
};

// The sockets of the engine's open connections. A new connection's socket is the one libcurl opened
// for the request that made it; a later request on the pooled connection finds it by both of its
// ends, which no other open connection shares (its local port alone can be another's too).
class ConnectionSockets {
 public:
  // A number for a request that is about to start, by which the sockets it opens are known.
  std::uint64_t NewRequest() { return ++lastRequest_; }
  void Opened(int fd, std::uint64_t request);
  void Closed(int fd);
  // The socket of the connection that request is about to use, once libcurl has made or picked it;
  // -1 when it is not known.
  int Connected(std::uint64_t request, const ConnectionEnds& ends);

 private:
  struct Socket {
    std::uint64_t opener = 0;  // the request that opened it
    bool connected = false;    // a request ran on it, and its ends below are known
    std::string localIp;
    int localPort = 0;
    std::string remoteIp;
    int remotePort = 0;
  };
  std::unordered_map<int, Socket> open_;
  std::uint64_t lastRequest_ = 0;
};

// One running request's progress. It is ended when nothing has moved either way for the stall
// time-out; a slow link that keeps moving is never cut.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts watching the request about to run on easy: sets the socket callbacks through which the
  // watch learns its connection's socket. sockets must outlive every connection of the engine.
  void Begin(CURL* easy, ConnectionSockets& sockets, Clock::time_point now);
  // Bytes of response heads count as progress too.
  void CountHead(std::size_t bytes) { headBytes_ += bytes; }
  std::uint64_t HeadBytes() const { return headBytes_; }

  // True once the request has moved no byte for timeout. One still connecting never stalls here: the
  // connect time-out is for it.
  bool Stalled(CURL* easy, Clock::time_point now, std::chrono::milliseconds timeout);
  // Why a stalled request was ended, saying how far it got.
  std::string Describe(std::chrono::milliseconds timeout, bool get, std::uint64_t bodySize) const;

 private:
  static curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) noexcept;
  static int onCloseSocket(void* user, curl_socket_t fd) noexcept;
  static int onConnected(void* user, char* remoteIp, char* localIp, int remotePort, int localPort) noexcept;

  ConnectionSockets* sockets_ = nullptr;
  std::uint64_t request_ = 0;
  int sock_ = -1;  // the connection's socket, once it is known
  // The last counts seen and when they last moved.
  curl_off_t lastUp_ = -1;
  curl_off_t lastDown_ = -1;
  int lastUnacked_ = -1;  // bytes in the socket's send queue that the peer has not taken yet
  std::uint64_t headBytes_ = 0;
  std::uint64_t lastHeadBytes_ = 0;
  Clock::time_point lastProgress_{};
};

}  // namespace tolv::platform
