// A fast receiver for the benchmark: accepts the daemon's multipart uploads on loopback, checks the
// bearer token, takes the file part's name and size, and records when each upload arrived (on the
// monotonic clock, so the driver can compare it with its own time stamps). It can refuse uploads
// with 503 for one window of time or in a repeating pattern.
//
// One thread, one epoll set, non-blocking sockets: the daemon's engine is one thread too, and a
// thread pool would only make the receiver, not the sender, the thing that is measured.
//
//   sink --port N --token T
//
// It prints "listening 127.0.0.1:PORT" once it accepts connections. Control requests (no token):
//   POST /__reset?record=0|1        forget arrivals and counters; record=0 keeps no arrival list
//   POST /__fail?ms=N               answer 503 for N ms, counted from the next upload
//   POST /__flap?down_ms=N&up_ms=M  answer 503 for N ms, then normally for M ms, repeating; N=0 ends it
//   GET  /__arrivals                one line per upload: "mono_ns status bytes conn name"
//   GET  /__stats                   counters as JSON
// Every upload goes to POST /api.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> toInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string queryParam(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

struct Request {
  std::string_view method;
  std::string_view target;
  std::string_view authorization;
  std::string_view contentType;
  std::int64_t contentLength = 0;
  bool expectContinue = false;
  bool close = false;
  bool chunked = false;
  size_t headerEnd = 0;  // offset of the body
};

// Parses the head in buf[0, headEnd); false when it is not a request we can serve.
bool parseHead(std::string_view head, Request& r) {
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (line.substr(sp2 + 1) == "HTTP/1.0") r.close = true;
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = h.substr(0, colon);
    std::string_view value = trim(h.substr(colon + 1));
    if (iequals(name, "content-length")) {
      auto v = toInt(value);
      if (!v || *v < 0) return false;
      r.contentLength = *v;
    } else if (iequals(name, "authorization")) {
      r.authorization = value;
    } else if (iequals(name, "content-type")) {
      r.contentType = value;
    } else if (iequals(name, "expect")) {
      r.expectContinue = iequals(value, "100-continue");
    } else if (iequals(name, "connection")) {
      r.close = iequals(value, "close");
    } else if (iequals(name, "transfer-encoding")) {
      r.chunked = true;
    }
  }
  return true;
}

// The file part of a multipart body: its file name and the number of content bytes.
struct FilePart {
  std::string name;
  size_t bytes = 0;
};

std::optional<FilePart> parseMultipart(std::string_view contentType, std::string_view body) {
  constexpr std::string_view kPrefix = "multipart/form-data; boundary=";
  if (contentType.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string boundary = "--" + std::string(contentType.substr(kPrefix.size()));
  if (body.substr(0, boundary.size()) != boundary) return std::nullopt;
  std::string closing = "\r\n" + boundary + "--\r\n";
  if (body.size() < closing.size() || body.substr(body.size() - closing.size()) != std::string_view(closing))
    return std::nullopt;
  auto headEnd = body.find("\r\n\r\n", boundary.size());
  if (headEnd == std::string_view::npos) return std::nullopt;
  std::string_view partHead = body.substr(boundary.size() + 2, headEnd - boundary.size() - 2);
  constexpr std::string_view kName = "form-data; name=\"file\"; filename=\"";
  auto at = partHead.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  FilePart part;
  for (size_t i = at + kName.size(); i < partHead.size() && partHead[i] != '"'; ++i) {
    if (partHead[i] == '\\' && i + 1 < partHead.size()) ++i;
    part.name.push_back(partHead[i]);
  }
  size_t contentStart = headEnd + 4;
  size_t contentEnd = body.size() - closing.size();
  if (contentEnd < contentStart) return std::nullopt;
  part.bytes = contentEnd - contentStart;
  return part;
}

struct Arrival {
  std::int64_t ns;
  int status;
  size_t bytes;
  std::uint64_t conn;
  std::string name;
};

struct Counters {
  std::uint64_t requests = 0, ok = 0, unavailable = 0, unauthorized = 0, bad = 0;
  std::uint64_t accepted = 0;
  std::uint64_t peakOpen = 0;
};

struct Conn {
  int fd = -1;
  std::uint64_t id = 0;
  std::string in;
  std::string out;
  size_t outOff = 0;
  bool continueSent = false;
  bool closeAfterWrite = false;
  bool wantWrite = false;
};

class Sink {
 public:
  Sink(int listenFd, std::string token) : listenFd_(listenFd), token_("Bearer " + std::move(token)) {}

  int Run() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return perror("epoll_create1"), 1;
    add(listenFd_, EPOLLIN, nullptr);
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return perror("epoll_wait"), 1;
      }
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        if (c == nullptr) {
          acceptAll();
          continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
          onReadable(c);
        else if (events[i].events & EPOLLOUT)
          flush(c);
      }
      dead_.clear();
    }
  }

 private:
  void add(int fd, std::uint32_t ev, Conn* c) {
    epoll_event e{};
    e.events = ev;
    e.data.ptr = c;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e);
  }

  void acceptAll() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = ++nextConnId_;
      add(fd, EPOLLIN, c.get());
      conns_[fd] = std::move(c);
      ++counters_.accepted;
      counters_.peakOpen = std::max<std::uint64_t>(counters_.peakOpen, conns_.size());
    }
  }

  void drop(Conn* c) {
    if (c->fd < 0) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    auto it = conns_.find(c->fd);
    c->fd = -1;
    // Freed after the current batch of events, which may still name this connection.
    dead_.push_back(std::move(it->second));
    conns_.erase(it);
  }

  void onReadable(Conn* c) {
    char buf[65536];
    // At most 1 MiB per turn: a large upload that arrives as fast as it is read must not starve the
    // other connections (the descriptor is level-triggered, so the rest is read on the next turn).
    for (int turns = 0; turns < 16; ++turns) {
      ssize_t n = read(c->fd, buf, sizeof buf);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      drop(c);  // end of stream or error
      return;
    }
    serve(c);
    if (c->fd < 0) return;
    // A request still arriving: acknowledge at once. A client that leaves Nagle's algorithm on (wrk
    // does) holds back the body's last small segment until its data is acknowledged, and a delayed
    // acknowledgement would stall every large upload for some 40 ms.
    if (!c->in.empty()) {
      int one = 1;
      setsockopt(c->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    flush(c);
  }

  // Answers every complete request in the input buffer.
  void serve(Conn* c) {
    size_t off = 0;
    while (c->fd >= 0 && !c->closeAfterWrite) {
      std::string_view in(c->in);
      in.remove_prefix(off);
      auto headEnd = in.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) break;
      Request r;
      if (!parseHead(in.substr(0, headEnd), r) || r.chunked) {
        ++counters_.bad;
        respond(c, 400, "bad request", true);
        break;
      }
      size_t total = headEnd + 4 + static_cast<size_t>(r.contentLength);
      if (in.size() < total) {
        // Room for the whole body at once: growing a buffer of a large upload step by step would
        // copy it again and again and hold up every other connection while it does.
        c->in.reserve(off + total);
        if (r.expectContinue && !c->continueSent) {
          c->out += "HTTP/1.1 100 Continue\r\n\r\n";
          c->continueSent = true;
        }
        break;
      }
      c->continueSent = false;
      handle(c, r, in.substr(headEnd + 4, static_cast<size_t>(r.contentLength)));
      off += total;
    }
    c->in.erase(0, off);
  }

  void handle(Conn* c, const Request& r, std::string_view body) {
    if (r.target.substr(0, 3) == "/__") return control(c, r);
    ++counters_.requests;
    std::int64_t now = nowNs();
    if (r.method != "POST" || r.target != "/api") {
      ++counters_.bad;
      return respond(c, 404, "not found", r.close);
    }
    if (r.authorization != token_) {
      ++counters_.unauthorized;
      record(now, 401, 0, c->id, "");
      return respond(c, 401, "unauthorized", r.close);
    }
    auto part = parseMultipart(r.contentType, body);
    if (!part) {
      ++counters_.bad;
      record(now, 400, 0, c->id, "");
      return respond(c, 400, "bad multipart body", r.close);
    }
    if (refusing(now)) {
      ++counters_.unavailable;
      record(now, 503, part->bytes, c->id, part->name);
      return respond(c, 503, "unavailable", r.close);
    }
    ++counters_.ok;
    record(now, 200, part->bytes, c->id, part->name);
    respond(c, 200, "", r.close);
  }

  bool refusing(std::int64_t now) {
    if (failArmedMs_ > 0) {
      failUntil_ = now + failArmedMs_ * 1'000'000;
      failArmedMs_ = 0;
    }
    if (now < failUntil_) return true;
    if (flapDownMs_ <= 0) return false;
    std::int64_t period = (flapDownMs_ + flapUpMs_) * 1'000'000;
    return (now - flapStart_) % period < flapDownMs_ * 1'000'000;
  }

  void record(std::int64_t ns, int status, size_t bytes, std::uint64_t conn, std::string name) {
    if (recording_) arrivals_.push_back({ns, status, bytes, conn, std::move(name)});
  }

  void control(Conn* c, const Request& r) {
    std::string_view path = r.target.substr(0, r.target.find('?'));
    if (path == "/__reset") {
      arrivals_.clear();
      arrivals_.shrink_to_fit();
      counters_ = Counters{};
      counters_.peakOpen = conns_.size();
      recording_ = queryParam(r.target, "record") != "0";
      failUntil_ = 0;
      failArmedMs_ = 0;
      flapDownMs_ = 0;
      return respond(c, 200, "", r.close);
    }
    if (path == "/__fail") {
      failArmedMs_ = toInt(queryParam(r.target, "ms")).value_or(0);
      return respond(c, 200, "", r.close);
    }
    if (path == "/__flap") {
      flapDownMs_ = toInt(queryParam(r.target, "down_ms")).value_or(0);
      flapUpMs_ = toInt(queryParam(r.target, "up_ms")).value_or(0);
      flapStart_ = nowNs();
      return respond(c, 200, "", r.close);
    }
    if (path == "/__arrivals") {
      std::string body;
      body.reserve(arrivals_.size() * 64);
      for (const auto& a : arrivals_) {
        body += std::to_string(a.ns) + ' ' + std::to_string(a.status) + ' ' + std::to_string(a.bytes) + ' ' +
                std::to_string(a.conn) + ' ' + a.name + '\n';
      }
      return respond(c, 200, body, r.close);
    }
    if (path == "/__stats") {
      char buf[512];
      std::snprintf(
          buf, sizeof buf,
          "{\"requests\":%llu,\"ok\":%llu,\"unavailable\":%llu,\"unauthorized\":%llu,\"bad\":%llu,"
          "\"accepted_connections\":%llu,\"peak_open_connections\":%llu,\"open_connections\":%zu}",
          static_cast<unsigned long long>(counters_.requests), static_cast<unsigned long long>(counters_.ok),
          static_cast<unsigned long long>(counters_.unavailable),
          static_cast<unsigned long long>(counters_.unauthorized),
          static_cast<unsigned long long>(counters_.bad), static_cast<unsigned long long>(counters_.accepted),
          static_cast<unsigned long long>(counters_.peakOpen), conns_.size());
      return respond(c, 200, buf, r.close);
    }
    respond(c, 404, "not found", r.close);
  }

  void respond(Conn* c, int status, std::string_view body, bool close) {
    const char* reason = status == 200   ? "OK"
                         : status == 400 ? "Bad Request"
                         : status == 401 ? "Unauthorized"
                         : status == 404 ? "Not Found"
                                         : "Service Unavailable";
    char head[160];
    int n = std::snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n%s\r\n", status,
                          reason, body.size(), close ? "Connection: close\r\n" : "");
    c->out.append(head, static_cast<size_t>(n));
    c->out.append(body);
    if (close) c->closeAfterWrite = true;
  }

  void flush(Conn* c) {
    while (c->outOff < c->out.size()) {
      ssize_t n = write(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff);
      if (n > 0) {
        c->outOff += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        setWriteInterest(c, true);
        return;
      }
      drop(c);
      return;
    }
    c->out.clear();
    c->outOff = 0;
    setWriteInterest(c, false);
    if (c->closeAfterWrite) drop(c);
  }

  void setWriteInterest(Conn* c, bool on) {
    if (c->wantWrite == on) return;
    c->wantWrite = on;
    epoll_event e{};
    e.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    e.data.ptr = c;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &e);
  }

  int listenFd_;
  int epfd_ = -1;
  std::string token_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> dead_;
  std::uint64_t nextConnId_ = 0;
  std::vector<Arrival> arrivals_;
  bool recording_ = true;
  Counters counters_;
  std::int64_t failArmedMs_ = 0;
  std::int64_t failUntil_ = 0;
  std::int64_t flapDownMs_ = 0;
  std::int64_t flapUpMs_ = 0;
  std::int64_t flapStart_ = 0;
};

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 4096) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--token")
      token = argv[i + 1];
  }
  if (token.empty()) {
    std::fprintf(stderr, "usage: sink [--port N] --token TOKEN\n");
    return 2;
  }
  int fd = listenOn(port);
  if (fd < 0) return perror("listen"), 1;
  std::printf("listening 127.0.0.1:%d\n", boundPort(fd));
  std::fflush(stdout);
  return Sink(fd, token).Run();
}
