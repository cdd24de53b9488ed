// A small upload receiver for trying tolv-connect on one machine: it listens on loopback, accepts the
// daemon's multipart uploads at POST /api and prints one line per upload (file name, size, whether
// the bearer token matched). A wrong token is answered 401, so the daemon's retries can be seen too.
//
//   tolv-receiver --token TOKEN [--port N]
//
// With --port 0 (the default) the system picks a free port; the first line printed is
// "listening on http://127.0.0.1:PORT".

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
  std::string token;
  int port = 0;
};

bool parseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--token") {
      opts.token = argv[++i];
    } else if (arg == "--port") {
      opts.port = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return !opts.token.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, opts)) {
    std::fprintf(stderr, "usage: tolv-receiver --token TOKEN [--port N]\n");
    return 2;
  }
  httplib::Server server;
  // Without it a response written in two pieces waits for the client's delayed ACK, 40 ms a request.
  server.set_tcp_nodelay(true);
  server.Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
    const bool authOk = req.get_header_value("Authorization") == "Bearer " + opts.token;
    std::string name = "(no file part)";
    std::size_t size = 0;
    if (req.has_file("file")) {
      const auto part = req.get_file_value("file");
      name = part.filename;
      size = part.content.size();
    }
    std::printf("upload: file=%s size=%zu bytes auth=%s\n", name.c_str(), size,
                authOk ? "ok" : "WRONG TOKEN");
    std::fflush(stdout);
    res.status = authOk ? 200 : 401;
    res.set_content(authOk ? "stored\n" : "unauthorized\n", "text/plain");
  });
  const int port = opts.port == 0 ? server.bind_to_any_port("127.0.0.1") : opts.port;
  if (port <= 0 || (opts.port != 0 && !server.bind_to_port("127.0.0.1", port))) {
    std::fprintf(stderr, "tolv-receiver: cannot listen on 127.0.0.1:%d: %s\n", opts.port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
