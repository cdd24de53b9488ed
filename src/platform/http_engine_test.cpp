#include "platform/http_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/open_regular.h"
#include "support/httplib_time.h"
#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/scale.h"
#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolv::testing::LoopbackListener;
using tolv::testing::TempDir;
using tolv::testing::WriteFile;

// Sizes of the slow cases: smaller under the sanitizers and emulation. The big file stays past
// 2 GiB everywhere (that is its point), but its size can be set from outside.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSlowScale = 4;
#else
constexpr std::uint64_t kSlowScale = 1;
#endif

std::uint64_t bigFileBytes() {
  if (const char* v = std::getenv("TOLV_TEST_BIG_FILE_BYTES")) return std::stoull(v);
  return (2ull << 30) + 4096;  // past what a signed 32-bit size can count
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  void Add(const std::string& s) { Add(s.data(), s.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One request as a receiver saw it: its body is counted and digested while it streams in, never kept.
struct Received {
  std::string method;
  std::string path;
  std::string authorization;
  std::string contentType;
  std::string userAgent;
  std::uint64_t declared = 0;  // Content-Length
  std::uint64_t bytes = 0;     // what arrived
  std::string digest;          // of what arrived
  bool whole = false;          // the whole declared body arrived
};

// How a Sink reads bodies.
struct Pace {
  std::uint64_t bytesPerSecond = 0;  // 0: as fast as it comes
  bool stall = false;                // stop reading after the first piece until Release
};

// A real HTTP(S) receiver on loopback that streams bodies through a digest, optionally at a limited
// rate or stopping after the first bytes until released. answer picks the reply by path.
class Sink {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Sink(Answer answer, std::unique_ptr<httplib::Server> svr = std::make_unique<httplib::Server>(),
                const std::string& host = "127.0.0.1", Pace pace = {})
      : answer_(std::move(answer)), svr_(std::move(svr)), host_(host), pace_(pace) {
    svr_->set_keep_alive_max_count(100000);
    if (pace_.bytesPerSecond != 0) {
      // A slow link rather than a slow program: with a small receive buffer the bytes not yet taken
      // wait on the sender's side, as they would in front of a narrow uplink.
      svr_->set_socket_options([](int sock) {
        int one = 1;
        int size = 32 * 1024;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      });
    }
    svr_->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) {
      Received r = head(req);
      Sha256 sha;
      const auto start = std::chrono::steady_clock::now();
      bool stalled = false;
      // Very large bodies are only counted: their digest would cost more time than their transfer.
      const bool digest = r.declared <= (256u << 20);
      read([&](const char* data, std::size_t n) {
        if (digest) sha.Add(data, n);
        r.bytes += n;
        if (pace_.stall && !stalled) {
          stalled = true;
          hold();
        }
        if (pace_.bytesPerSecond != 0) {
          std::this_thread::sleep_until(start +
                                        std::chrono::microseconds(r.bytes * 1000000 / pace_.bytesPerSecond));
        }
        return true;
      });
      r.digest = sha.Hex();
      r.whole = r.bytes == r.declared;
      record(std::move(r));
      answer_(req, res);
    });
    svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Received r = head(req);
      r.whole = true;
      r.digest = Sha256().Hex();
      record(std::move(r));
      answer_(req, res);
    });
    port_ = svr_->bind_to_any_port(host_);
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Sink() {
    Release();
    svr_->stop();
    thread_.join();
  }
  httplib::Server& server() { return *svr_; }
  std::string port() const { return std::to_string(port_); }

  std::string Url(const std::string& path) const {
    return (dynamic_cast<httplib::SSLServer*>(svr_.get()) ? "https://" : "http://") + host_ + ":" +
           std::to_string(port_) + path;
  }
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool WaitForHolding() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static Received head(const httplib::Request& req) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    r.authorization = req.get_header_value("Authorization");
    r.contentType = req.get_header_value("Content-Type");
    r.userAgent = req.get_header_value("User-Agent");
    r.declared = req.has_header("Content-Length") ? std::stoull(req.get_header_value("Content-Length")) : 0;
    return r;
  }
  void record(Received r) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(r));
    changed_.notify_all();
  }
  void hold() {
    std::unique_lock lock(mu_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  Answer answer_;
  std::unique_ptr<httplib::Server> svr_;
  std::string host_;
  Pace pace_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Received> seen_;
  bool holding_ = false;
  bool released_ = false;
};

Sink::Answer Status(int status, std::string body = "") {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  };
}

// A self-signed certificate for 127.0.0.1 and localhost, which only the engines of these tests trust.
struct TestCa {
  explicit TestCa(const TempDir& dir) : cert((dir / "cert.pem").string()), key((dir / "key.pem").string()) {
    const auto made = tolv::testing::RunProcess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
         "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    ok = made.exitCode == 0;
  }
  std::unique_ptr<httplib::Server> Server() const {
    return std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  }
  std::string cert;
  std::string key;
  bool ok = false;
};

class HttpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      ::unsetenv(v);
    }
  }

  // A file of the given content (or, with size, a sparse one of that many zero bytes).
  std::string MakeFile(const std::string& name, const std::string& content, std::uint64_t sparseSize = 0) {
    const std::string path = (dir_ / name).string();
    WriteFile(path, content);
    if (sparseSize != 0) fs::resize_file(path, sparseSize);
    return path;
  }

  // A body of "head", the file, "tail", and the digest the receiver must find.
  static std::function<Result<HttpBody>()> BodyOf(const std::string& path) {
    return [path]() -> Result<HttpBody> {
      struct stat st {};
      auto fd = file::OpenRegular(path, O_RDONLY, 0, &st);
      if (!fd) return std::unexpected(fd.error());
      HttpBody b;
      b.head = "head:";
      b.SetFile(std::move(*fd), st);
      b.tail = ":tail";
      return b;
    };
  }
  static std::string DigestOf(const std::string& path) {
    Sha256 sha;
    sha.Add("head:");
    sha.Add(tolv::testing::ReadFile(path));
    sha.Add(":tail");
    return sha.Hex();
  }

  HttpRequest Request(const std::string& url, const std::string& path) {
    HttpRequest req;
    req.url = url;
    req.headers = {"Content-Type: application/octet-stream"};
    req.authorization = "Authorization: Bearer k";
    req.body = BodyOf(path);
    return req;
  }

  // Sends on the engine's thread and waits for the answer.
  static Result<HttpResponse> Send(HttpEngine& engine, HttpRequest req,
                                   std::shared_ptr<CancellationToken> ctx = nullptr) {
    std::promise<Result<HttpResponse>> answer;
    auto got = answer.get_future();
    engine.Run([&] {
      engine.Send(std::move(req), ctx, [&](Result<HttpResponse> r) { answer.set_value(std::move(r)); });
    });
    if (got.wait_for(300s) != std::future_status::ready) return std::unexpected(Error("test: no answer"));
    return got.get();
  }

  TempDir dir_;
};

// ---- redirects --------------------------------------------------------------------------------

// What the rule was asked, kept past the call.
struct Asked {
  std::string first;  // host:port of each address
  std::string current;
  std::string next;
  std::string nextUrl;
  long status = 0;
  HttpMethod method = HttpMethod::Post;
};

// A rule that answers with the test's decision and keeps every question.
struct ScriptedRule {
  std::mutex mu;
  std::vector<Asked> asked;
  Result<HttpFollow> answer = HttpFollow{};

  HttpRedirectRule Rule() {
    return [this](const HttpRedirect& r) {
      std::lock_guard lock(mu);
      asked.push_back({r.first.hostPort, r.current.hostPort, r.next.hostPort, r.nextUrl, r.status, r.method});
      return answer;
    };
  }
  std::vector<Asked> Questions() {
    std::lock_guard lock(mu);
    return asked;
  }
  void Answer(Result<HttpFollow> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    asked.clear();
  }
};

std::string HostPort(const std::string& url) {
  const auto start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

// Whatever the status and wherever the new address (the same host, another port of it, https), the
// engine follows as the rule says: the POST again with the same body, or a GET without one, with
// or without the key.
// Work the engine hands itself (from a posted item, or from a timer) runs at once: nothing from
// outside has to wake the loop, which would otherwise sleep for its idle minute.
TEST(HttpEngineRun, WorkTheEngineHandsItselfRunsWithoutWaiting) {
  HttpEngine engine(HttpEngineOptions{});
  std::promise<void> done;
  engine.Run([&] {
    engine.Run([&] { engine.At(HttpEngine::Clock::now(), [&] { engine.Run([&] { done.set_value(); }); }); });
  });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(HttpEngineTest, FollowsARedirectAsTheCallersRuleSays) {
  TestCa ca(dir_);
  ASSERT_TRUE(ca.ok);
  Sink other(Status(201));                // another port of the same host
  Sink secure(Status(201), ca.Server());  // https on the same host
  std::string location;
  std::mutex mu;
  Sink first([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/r")) {
      std::lock_guard lock(mu);
      res.status = std::stoi(req.path.substr(2));
      res.set_header("Location", location);
    } else {
      res.status = 201;
    }
  });
  ScriptedRule rule;
  HttpEngineOptions options;
  options.caFile = ca.cert;
  options.redirectRule = rule.Rule();
  HttpEngine engine(options);
  const std::string path = MakeFile("a.pdf", "redirected content");
  const std::string digest = DigestOf(path);

  const int codes[] = {301, 302, 303, 307, 308};
  const HttpFollow decisions[] = {
      {HttpMethod::Post, true}, {HttpMethod::Get, true}, {HttpMethod::Post, false}};
  int n = 0;
  for (Sink* to : {&first, &other, &secure}) {
    for (const HttpFollow& decision : decisions) {
      const int code = codes[n++ % std::size(codes)];
      const std::string target = to->Url("/final");
      const bool get = decision.method == HttpMethod::Get;
      SCOPED_TRACE(std::to_string(code) + " to " + target + (get ? " as a GET" : " as a POST") +
                   (decision.authorization ? " with the key" : " without the key"));
      {
        std::lock_guard lock(mu);
        location = target;
      }
      rule.Answer(decision);
      auto finals = [&] {
        std::vector<Received> out;
        for (const Received& seen : to->Requests()) {
          if (seen.path == "/final") out.push_back(seen);
        }
        return out;
      };
      const std::size_t before = finals().size();
      const std::string from = first.Url("/r" + std::to_string(code));
      auto r = Send(engine, Request(from, path));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 201);

      const auto asked = rule.Questions();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].first, HostPort(from));
      EXPECT_EQ(asked[0].current, HostPort(from));
      EXPECT_EQ(asked[0].next, HostPort(target));
      EXPECT_EQ(asked[0].nextUrl, target);
      EXPECT_EQ(asked[0].status, code);
      EXPECT_EQ(asked[0].method, HttpMethod::Post);

      const auto seen = finals();
      ASSERT_EQ(seen.size(), before + 1);
      const Received& got = seen.back();
      EXPECT_EQ(got.authorization, decision.authorization ? "Bearer k" : "");
      if (get) {
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.bytes, 0u);
        EXPECT_EQ(got.contentType, "");
      } else {
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.contentType, "application/octet-stream");
        EXPECT_TRUE(got.whole);
        EXPECT_EQ(got.digest, digest);
      }
    }
  }
}

// Along a chain of redirects the rule sees each answered request as it went: its address and its
// method, which may be the GET an earlier hop turned it into.
TEST_F(HttpEngineTest, TheRuleSeesEveryRedirectOfAChainFromWhereItWas) {
  Sink last(Status(200));
  Sink middle([&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", last.Url("/end"));
  });
  Sink first([&](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", middle.Url("/middle"));
  });
  ScriptedRule rule;
  rule.Answer(HttpFollow{HttpMethod::Get, true});
  HttpEngineOptions options;
  options.redirectRule = rule.Rule();
  HttpEngine engine(options);
  auto r = Send(engine, Request(first.Url("/start"), MakeFile("a.pdf", "x")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  const auto asked = rule.Questions();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].current, HostPort(first.Url("/")));
  EXPECT_EQ(asked[0].method, HttpMethod::Post);
  EXPECT_EQ(asked[0].status, 303);
  EXPECT_EQ(asked[1].first, HostPort(first.Url("/")));
  EXPECT_EQ(asked[1].current, HostPort(middle.Url("/")));
  EXPECT_EQ(asked[1].next, HostPort(last.Url("/")));
  EXPECT_EQ(asked[1].method, HttpMethod::Get);
  EXPECT_EQ(asked[1].status, 307);
  ASSERT_EQ(last.Requests().size(), 1u);
  EXPECT_EQ(last.Requests()[0].method, "GET");
}

// The rule gets the new address taken apart as the request would go: resolved against the one that
// was answered, host in lower case, the scheme's port where none is named. A refusal ends the
// exchange with the rule's error and nothing goes to the new address; without a rule the redirect
// is the answer.
TEST_F(HttpEngineTest, ARedirectTheRuleRefusesIsNeverFollowed) {
  Sink target(Status(200));
  std::string location;
  std::mutex mu;
  Sink first([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.status = 308;
    res.set_header("Location", location);
  });
  ScriptedRule rule;
  HttpEngineOptions options;
  options.redirectRule = rule.Rule();
  HttpEngine engine(options);
  HttpEngine withoutRule;
  const std::string path = MakeFile("a.pdf", "secret content");
  const struct {
    std::string location;
    std::string next;     // as the rule sees it
    std::string nextUrl;  // empty: left to libcurl's spelling
  } cases[] = {
      {target.Url("/api"), HostPort(target.Url("/")), target.Url("/api")},
      {"/other", HostPort(first.Url("/")), first.Url("/other")},
      {"http://API.LocalHost/x", "api.localhost:80", ""},
      {"https://localhost/x", "localhost:443", "https://localhost/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    {
      std::lock_guard lock(mu);
      location = c.location;
    }
    rule.Answer(std::unexpected(Error("not this way")));
    auto r = Send(engine, Request(first.Url("/api"), path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not this way");
    const auto asked = rule.Questions();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].next, c.next);
    if (!c.nextUrl.empty()) {
      EXPECT_EQ(asked[0].nextUrl, c.nextUrl);
    }

    auto plain = Send(withoutRule, Request(first.Url("/api"), path));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->status, 308);
  }
  EXPECT_TRUE(target.Requests().empty());
  EXPECT_EQ(first.Requests().size(), 2 * std::size(cases));
}

// ---- slow and stuck peers -----------------------------------------------------------------------

TEST_F(HttpEngineTest, ASlowLinkThatKeepsMovingIsNeverCut) {
  // 4 MiB at 100 KiB/s takes 40 s, far beyond the time without progress that ends a stuck request.
  // The time is not the shortest possible: a receiver this slow opens its TCP window in steps.
  const std::uint64_t size =
      static_cast<std::uint64_t>(tolv::testing::TestSize(4 << 20, 1 << 20)) / kSlowScale;
  Sink slow(Status(200), std::make_unique<httplib::Server>(), "127.0.0.1", {100 * 1024, false});
  HttpEngineOptions options;
  options.stallTimeout = 2s;
  HttpEngine engine(options);
  const std::string path = MakeFile("slow.pdf", "", size);
  auto r = Send(engine, Request(slow.Url("/api"), path));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(slow.Requests().size(), 1u);
  EXPECT_TRUE(slow.Requests()[0].whole);
  EXPECT_EQ(slow.Requests()[0].bytes, size + 10);
}

TEST_F(HttpEngineTest, AServerThatStopsReadingEndsTheRequestAndSaysHowFarItGot) {
  // Far more than the socket buffers hold, so the sender is stuck while the receiver is.
  const std::uint64_t size = 64ull << 20;
  Sink stuck(Status(200), std::make_unique<httplib::Server>(), "127.0.0.1", {0, true});
  HttpEngineOptions options;
  options.stallTimeout = 1s;
  HttpEngine engine(options);
  const auto start = std::chrono::steady_clock::now();
  auto r = Send(engine, Request(stuck.Url("/api"), MakeFile("big.pdf", "", size)));
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(std::regex_search(
      r.error().message(),
      std::regex("^no progress for 1 s after sending \\d+ of " + std::to_string(size + 10) + " bytes$")))
      << r.error().message();
}

// ---- bodies -------------------------------------------------------------------------------------

TEST_F(HttpEngineTest, AFileThatChangesWhileBeingSentFailsBeforeTheBodyIsComplete) {
  const std::uint64_t size = 64ull << 20;
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"truncated", [](const std::string& p) { fs::resize_file(p, 1000); }},
      {"appended",
       [](const std::string& p) {
         std::ofstream out(p, std::ios::app);
         out << "more";
       }},
      {"rewritten in place",
       [](const std::string& p) {
         std::fstream out(p, std::ios::in | std::ios::out);
         out.seekp(static_cast<std::streamoff>(size - 10));
         out << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink(Status(200), std::make_unique<httplib::Server>(), "127.0.0.1", {0, true});
    HttpEngine engine;
    const std::string path = MakeFile("c.pdf", "", size);
    std::promise<Result<HttpResponse>> answer;
    auto got = answer.get_future();
    engine.Run([&] {
      engine.Send(Request(sink.Url("/api"), path), nullptr,
                  [&](Result<HttpResponse> r) { answer.set_value(std::move(r)); });
    });
    ASSERT_TRUE(sink.WaitForHolding());
    c.change(path);
    sink.Release();
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
    auto r = got.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "file changed while it was being sent");
    for (const Received& seen : sink.Requests()) EXPECT_FALSE(seen.whole);
  }
}

TEST_F(HttpEngineTest, AFileLargerThanTwoGibibytesGoesWhole) {
  const std::uint64_t size = bigFileBytes();
  Sink sink(Status(200));
  HttpEngine engine;
  const std::string path = MakeFile("big.pdf", "", size);
  auto r = Send(engine, Request(sink.Url("/api"), path));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(sink.Requests().size(), 1u);
  EXPECT_EQ(sink.Requests()[0].declared, size + 10);
  EXPECT_EQ(sink.Requests()[0].bytes, size + 10);
}

// ---- answers ------------------------------------------------------------------------------------

TEST_F(HttpEngineTest, KeepsOnlyTheStartOfALargeAnswerAndItsSize) {
  const std::string page(1 << 20, 'e');
  Sink sink(Status(500, page));
  HttpEngine engine;
  auto r = Send(engine, Request(sink.Url("/api"), MakeFile("a.pdf", "x")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->bodyStart, page.substr(0, kHttpBodyKept));
  EXPECT_EQ(r->bodySize, page.size());
}

TEST_F(HttpEngineTest, EveryRequestNamesTheProgram) {
  Sink sink(Status(200));
  HttpEngineOptions options;
  options.userAgent = "tolv-connect/1.2.3";
  HttpEngine engine(options);
  ASSERT_TRUE(Send(engine, Request(sink.Url("/api"), MakeFile("a.pdf", "x"))));
  ASSERT_EQ(sink.Requests().size(), 1u);
  EXPECT_EQ(sink.Requests()[0].userAgent, "tolv-connect/1.2.3");
}

// ---- connections --------------------------------------------------------------------------------

TEST_F(HttpEngineTest, ReusedTlsConnectionsThatTheServerClosedCauseNoFailure) {
  TestCa ca(dir_);
  ASSERT_TRUE(ca.ok);
  Sink sink(Status(200), ca.Server());
  tolv::testing::SetKeepAliveTimeout(sink.server(), 1);
  HttpEngineOptions options;
  options.caFile = ca.cert;
  HttpEngine engine(options);
  const std::string path = MakeFile("a.pdf", std::string(64 * 1024, 'a'));
  constexpr int kUploads = 16;
  int failed = 0;
  for (int i = 0; i < kUploads; ++i) {
    // Around the moment the server gives up on the idle connection.
    std::this_thread::sleep_for(1s + std::chrono::milliseconds(i % 4 * 10));
    auto r = Send(engine, Request(sink.Url("/api"), path));
    if (!r || r->status != 200) ++failed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(sink.Requests().size(), static_cast<std::size_t>(kUploads));
}

// A plain HTTP/1.1 server whose connections serve one request each and are then reset by the
// server just as the next request on them starts to arrive, the way an idle connection that the
// server gives up on dies under a request sent at that moment. Every request that arrives whole is
// answered 200 and counted.
class ResettingServer {
 public:
  ResettingServer() {
    thread_ = std::thread([this] { serve(); });
  }
  ~ResettingServer() {
    listener_.Stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return listener_.Url(path); }
  int Whole() const { return whole_.load(); }
  int Connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      ++connections_;
      std::string buf;
      char chunk[65536];
      std::uint64_t want = 0;  // bytes of the current request's body still to come
      bool head = false;
      bool answered = false;
      for (;;) {
        if (!head) {
          const auto end = buf.find("\r\n\r\n");
          if (end != std::string::npos) {
            if (answered) {
              // The next request on this connection: reset it under the request.
              linger off{1, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
              break;
            }
            std::smatch m;
            const std::string h = buf.substr(0, end);
            want = std::regex_search(h, m, std::regex("Content-Length: (\\d+)")) ? std::stoull(m[1]) : 0;
            buf.erase(0, end + 4);
            head = true;
          }
        }
        if (head) {
          const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(want, buf.size()));
          want -= take;
          buf.erase(0, take);
          if (want == 0) {
            ++whole_;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (::write(fd, answer.data(), answer.size()) < 0) break;
            head = false;
            answered = true;
            continue;
          }
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }

  LoopbackListener listener_{"resetting server"};
  std::atomic<int> whole_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Whether the reset shows while the body is still going out or while the answer is awaited, the
// request goes again on a new connection and the caller sees only its answer.
TEST_F(HttpEngineTest, ARequestOnAConnectionTheServerResetsGoesAgainOnANewOne) {
  ResettingServer server;
  HttpEngine engine;
  const std::string small = MakeFile("small.pdf", "x");
  // Far more than the socket buffers hold, so the reset comes while the body is going out.
  const std::string big = MakeFile("big.pdf", "", 64 << 20);
  for (const std::string& path : {small, big, small}) {
    auto r = Send(engine, Request(server.Url("/api"), path));
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(server.Whole(), 3);
  EXPECT_EQ(server.Connections(), 3);
}

}  // namespace
}  // namespace tolv::platform
