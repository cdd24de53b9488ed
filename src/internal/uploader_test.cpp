/*
 * Runs the uploader against real HTTP receivers on loopback and checks what can be seen from
 * outside: the requests that arrived, the log records, and the outcome that each task reports. A
 * test writes a file, hands it to Upload and blocks on a Completion, which the engine thread
 * signals when the task ends. The receivers record each request before they answer it, so a test
 * can hold an answer back and look at an attempt while it is still running. Tests of back-off and
 * quiet periods use a fake clock: they wait until the task is asleep, then move the time on by
 * hand. Receivers and clocks are declared before the uploader that uses them, so they outlive its
 * threads.
 */
#include "internal/uploader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/build_info.h"
#include "support/fake_clock.h"
#include "support/log_file.h"
#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/scale.h"
#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

using ::testing::ElementsAre;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using tolv::testing::FakeClock;
using tolv::testing::LogFile;
using tolv::testing::LoopbackListener;
using tolv::testing::ReadFile;
using tolv::testing::TempDir;
using tolv::testing::WriteFile;

// Back-off base and stall time-out; the other settings keep their defaults, so the real clocks are
// used and no quiet period applies. A task that fails all five attempts sleeps 10 + 20 + 40 + 80 +
// 160 = 310 ms in total.
constexpr UploaderTiming kFast{10ms, 10s};

// ---- test fixtures --------------------------------------------------------------------------

// Counts ended tasks, with how each ended, so that a test can wait for them.
class Completion {
 public:
  // The returned function keeps a pointer to this object and runs on the engine thread, so the
  // Completion must stay alive until every task it was given to has ended.
  std::function<void(UploadOutcome)> Callback() {
    return [this](UploadOutcome outcome) {
      std::lock_guard lock(mu_);
      // The count and the list change under one lock, so once WaitFor(n) has returned true,
      // Outcomes() holds at least n entries, in the order in which the tasks ended.
      ++done_;
      outcomes_.push_back(outcome);
      cv_.notify_all();
    };
  }
  std::vector<UploadOutcome> Outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  // n is the total since this object was made, not the number still to come: after one finished
  // task, WaitFor(1) returns at once. False means that the time ran out first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return static_cast<std::size_t>(done_) >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
  std::vector<UploadOutcome> outcomes_;
};

// A copy of what a test needs from one request. The httplib request is gone once its handler has
// returned, while tests look at these much later from their own thread.
struct Seen {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
  std::vector<httplib::MultipartFormData> files;
  int remotePort = 0;

  // Gives an empty string for a missing header as well as for an empty one; HasHeader tells the
  // two apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// A real HTTP(S) receiver on loopback. Every request is recorded, then answered by the test's reply
// function, which gets the request's number (from 0) and may hold it until the test releases it.
class ApiServer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&, int index)>;

  // A second host address lets a test run two receivers that the client must treat as different
  // hosts, not just as different ports.
  explicit ApiServer(Reply reply, std::unique_ptr<httplib::Server> svr = std::make_unique<httplib::Server>(),
                     const std::string& host = "127.0.0.1")
      : reply_(std::move(reply)), svr_(std::move(svr)), host_(host) {
    // httplib closes a connection once it has served this many requests. A low limit would make
    // the client open new connections, and the test that sends 300 files over at most four of them
    // would fail through the server's doing.
    svr_->set_keep_alive_max_count(100000);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // Both methods are needed: uploads arrive as POST, but a redirect with status 303 makes the
    // client come back with a GET.
    svr_->Post(".*", handler);
    svr_->Get(".*", handler);
    // stop() does nothing before the accept loop runs; a test that ends at once must not hang in the
    // destructor. The loop makes its task queue once it runs.
    svr_->new_task_queue = [this] {
      running_.set_value();
      // httplib takes ownership of this pool. A reply that calls Hold blocks one of its threads,
      // so the pool's size limits how many requests can be held at once.
      return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    };
    // The port is bound and stored before the accept thread exists, so Url() and port() can read
    // it without a lock.
    port_ = svr_->bind_to_any_port(host_);
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // The constructor returns only once the accept loop is running, so that the destructor's
    // stop() has something to stop.
    running_.get_future().wait();
  }
  // The order matters: a handler still blocked in Hold would keep the accept thread from finishing
  // its pool, and join() would wait forever. Releasing first lets every handler return.
  ~ApiServer() {
    Release();
    svr_->stop();
    thread_.join();
  }

  std::string Url(const std::string& path = "/api") const {
    return (dynamic_cast<httplib::SSLServer*>(svr_.get()) ? "https://" : "http://") + host_ + ":" +
           std::to_string(port_) + path;
  }
  int port() const { return port_; }

  // Called from a reply: waits until Release (or the end of the server).
  void Hold() {
    std::unique_lock lock(mu_);
    // Counted and announced before waiting, so WaitForHolding can tell the test that a request has
    // reached this point and that its client is now waiting for an answer.
    ++holding_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --holding_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Never set back to false, so a Hold that comes after the release returns at once. A test can
    // therefore let one batch go and still use the server for later requests.
    released_ = true;
    changed_.notify_all();
  }
  // Counts the requests being held at this moment, not those held so far; after Release the number
  // falls back to zero.
  bool WaitForHolding(int n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return holding_ >= n; });
  }
  // A request counts from the moment its handler starts, so this can return true while the answer
  // is still being held.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int MaxConcurrent() {
    std::lock_guard lock(mu_);
    return maxConcurrent_;
  }

 private:
  // Runs on a pool thread, several at a time. The request is recorded before it is answered, so
  // whoever has seen a task end can rely on finding its requests in Requests().
  void handle(const httplib::Request& req, httplib::Response& res) {
    int index = 0;
    {
      std::lock_guard lock(mu_);
      // httplib puts the parts of a multipart form into req.files, not into req.body. Both are
      // kept, so that a test can show that a request carried neither.
      Seen s{req.method, req.target, req.headers, req.body, {}, req.remote_port};
      for (const auto& [name, file] : req.files) s.files.push_back(file);
      // Taken under the same lock as the push below, so the numbers run 0, 1, 2 without gaps or
      // repeats even when requests arrive together.
      index = static_cast<int>(seen_.size());
      seen_.push_back(std::move(s));
      maxConcurrent_ = std::max(maxConcurrent_, ++concurrent_);
      changed_.notify_all();
    }
    // Called without the lock: a reply may call Hold, which takes mu_ itself, and other requests
    // must still be recorded while this one waits.
    reply_(req, res, index);
    std::lock_guard lock(mu_);
    // httplib sends the answer after this function returns, so the count is already down before
    // the client can see the exchange end and start the next one. Otherwise MaxConcurrent could
    // report one request too many.
    --concurrent_;
  }

  // Called from several pool threads at once without a lock, so a reply that keeps state of its
  // own must guard it with a mutex or an atomic.
  Reply reply_;
  std::unique_ptr<httplib::Server> svr_;
  std::string host_;
  int port_ = 0;
  std::promise<void> running_;
  std::thread thread_;
  // Guards the request list, the release flag and the counters below; changed_ is signalled when a
  // request arrives, when one starts to hold, and on Release.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool released_ = false;
  int holding_ = 0;
  int concurrent_ = 0;
  int maxConcurrent_ = 0;
};

// Gives every request the same answer. Both values are copied into the function, so the arguments
// need not outlive the call.
ApiServer::Reply Status(int status, std::string body = "") {
  return [status, body](const httplib::Request&, httplib::Response& res, int) {
    res.status = status;
    res.set_content(body, "text/plain");
  };
}

// A bare HTTP/1.1 receiver that keeps each request exactly as its bytes arrived, head and body.
class RawServer {
 public:
  RawServer() {
    // Started in the constructor's body, after all members have been initialized, because the
    // thread uses mu_ and seen_, which are declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // serve() returns only when Accept gives a negative descriptor, so the listener is stopped
    // before the join. A connection that is still being read must end first; the uploader,
    // declared after this server, is destroyed before it.
    listener_.Stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return listener_.Url(path); }

  struct Raw {
    std::string head;  // up to and including the empty line
    std::string body;
  };
  std::vector<Raw> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Takes one connection at a time and reads it until the client closes it. A second connection
  // would wait in the meantime, so the test that uses this server sends its files one after
  // another.
  void serve() {
    for (;;) {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      std::string buf;
      char chunk[65536];
      for (;;) {
        // The buffer is examined before each read, because bytes left over from the previous
        // request may already hold the next one.
        const auto headEnd = buf.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          Raw r{buf.substr(0, headEnd + 4), {}};
          std::smatch m;
          // The pattern needs the line break on both sides, which the last header has as well,
          // since the head is kept with its empty line. Without the header the body counts as
          // empty.
          const std::size_t length =
              std::regex_search(r.head, m, std::regex("\r\nContent-Length: (\\d+)\r\n")) ? std::stoul(m[1])
                                                                                         : 0;
          // Until the whole body is there, control falls through to the read below and the head is
          // parsed afresh on the next round. With a head of 300 bytes and a length of 237, the
          // request is complete at 537 bytes.
          if (buf.size() >= headEnd + 4 + length) {
            r.body = buf.substr(headEnd + 4, length);
            buf.erase(0, headEnd + 4 + length);
            {
              // Stored before the answer is written, so a client that has its answer can count on
              // the request being in the list.
              std::lock_guard lock(mu_);
              seen_.push_back(std::move(r));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            if (::write(fd, answer.data(), answer.size()) < 0) break;
            continue;
          }
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Zero means that the client has closed the connection, a negative value that reading
        // failed; either way the next connection is accepted.
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }

  LoopbackListener listener_{"raw server"};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Raw> seen_;
};

// "LEVEL msg" of each record that concerns path (by full path or, for the success record, base name).
std::vector<std::string> Story(const std::vector<json>& records, const std::string& path) {
  std::vector<std::string> out;
  const std::string base = fs::path(path).filename().string();
  for (const json& r : records) {
    // A record without a file gives an empty string here and so matches no real path.
    const std::string file = r.value("file", "");
    // The success record carries the base name alone, so it would also match a file of the same
    // name in another directory. Tests that share a log use different names.
    if (file == path || (r["msg"] == "File sent successfully" && file == base)) {
      out.push_back(r["level"].get<std::string>() + " " + r["msg"].get<std::string>());
    }
  }
  return out;
}

// Without a file name, records of all files match. The comparison is exact: for "File sent
// successfully" the base name must be given, for the other records the full path.
std::vector<json> RecordsWithMsg(const std::vector<json>& records, const std::string& msg,
                                 const std::string& file = "") {
  std::vector<json> out;
  for (const json& r : records) {
    if (r["msg"] == msg && (file.empty() || r.value("file", "") == file)) out.push_back(r);
  }
  return out;
}

// The attribute keys of a record in their order, after time, level and msg.
std::vector<std::string> Keys(const json& r) {
  // Works because json is ordered_json here, which keeps the members in the order they were
  // written. The plain json type sorts them, and a check of the order would say nothing about the
  // log.
  std::vector<std::string> out;
  for (const auto& [key, value] : r.items()) {
    if (key != "time" && key != "level" && key != "msg") out.push_back(key);
  }
  return out;
}

std::vector<std::string> Repeat(const std::string& s, int n) {
  return std::vector<std::string>(static_cast<std::size_t>(n), s);
}

// Takes its first list by value, so appending to the shared kFiveFailures leaves the constant
// itself unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The six records of a task whose attempts have run out. Tests append the record that tells what
// became of the file: copied, kept in place, or not readable.
const std::vector<std::string> kFiveFailures =
    Concat(Repeat("WARN Upload attempt failed", 5), {"ERROR Failed to upload file after multiple retries"});

// Linux lists one entry per thread of the process in this directory. The number therefore covers
// the test's servers too, and is of use only when compared with an earlier one.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// State shared by the tests, made anew for each of them. An uploader is a local variable of its
// test and so is destroyed before these members, which its callbacks and its logger still use.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback traffic must not wander off to a proxy of the machine's environment.
    unsetProxies();
    ::umask(022);
  }
  // Nor may a proxy that a test set reach the tests after it, whose daemons inherit the environment.
  void TearDown() override { unsetProxies(); }
  static void unsetProxies() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      ::unsetenv(v);
    }
  }

  // Writing a name a second time replaces the content under the same path. Without a directory the
  // file goes into "watched" below the test's own temporary directory.
  std::string MakeFile(const std::string& name, const std::string& content, const fs::path& in = {}) {
    const fs::path dir = in.empty() ? dir_ / "watched" : in;
    fs::create_directories(dir);
    WriteFile(dir / name, content);
    return (dir / name).string();
  }

  // Uploads one file and waits until its task has ended.
  void RunOne(Uploader& up, const std::string& path, const std::string& url,
              const std::string& key = "secret-key") {
    // A test that also calls Upload directly must add those tasks to expected_ itself. Otherwise
    // this wait is satisfied by one of them and returns before the task started here has ended.
    up.Upload(ctx_, path, url, key, done_.Callback());
    ASSERT_TRUE(done_.WaitFor(++expected_));
  }

  TempDir dir_;
  LogFile log_;
  Completion done_;
  // How many tasks should have ended by now; it follows done_'s running total.
  int expected_ = 0;
  // A cancelled token stays cancelled, so a test that cancels several tasks in turn needs a new
  // token for each.
  std::shared_ptr<platform::CancellationToken> ctx_ = std::make_shared<platform::CancellationToken>();
};

// ---- outcomes of one attempt ----------------------------------------------------------------

TEST_F(UploaderTest, OnlyA2xxStatusDelivers) {
  // The status comes from the address, so all cases run at once on one uploader.
  ApiServer server([](const httplib::Request& req, httplib::Response& res, int) {
    // The last part of the path is the status to give: "/201" answers 201.
    res.status = std::stoi(req.path.substr(req.path.rfind('/') + 1));
    res.set_content(res.status == 500 ? "oops" : "", "text/plain");
  });
  const struct {
    int status;
    const char* error;  // of every attempt; nullptr for a delivery
  } cases[] = {
      {200, nullptr},
      {201, nullptr},
      {204, nullptr},
      {299, nullptr},
      {199, ""},  // an interim status can't end the exchange; the client gives up
      {300, "HTTP Error: status code 300, body: "},
      {400, "HTTP Error: status code 400, body: "},
      {500, "HTTP Error: status code 500, body: oops"},
  };
  // The short stall time-out is for the 199 case, where no final answer ever comes: five attempts
  // of about 2 s each still fit well within the 60 s that the test waits.
  auto up = NewUploader("", log_.logger(), {10ms, 2s});
  for (const auto& c : cases) {
    up->Upload(ctx_, MakeFile("s" + std::to_string(c.status) + ".pdf", "x"),
               server.Url("/" + std::to_string(c.status)), "k", done_.Callback());
  }
  ASSERT_TRUE(done_.WaitFor(std::size(cases)));
  const auto outcomes = done_.Outcomes();
  // The tasks run side by side and end in no fixed order, so the outcomes are counted rather than
  // compared as a list. Four of the eight statuses lie in 200 to 299.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), UploadOutcome::Delivered), 4);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), UploadOutcome::KeptInPlace), 4);
  EXPECT_EQ(up->FailedAttempts(), 4u * 5u);

  const auto records = log_.Records();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = (dir_ / "watched" / ("s" + std::to_string(c.status) + ".pdf")).string();
    if (c.error == nullptr) {
      EXPECT_EQ(Story(records, path),
                (std::vector<std::string>{"INFO File sent successfully", "INFO Upload finished"}));
      const auto sent = RecordsWithMsg(records, "File sent successfully", fs::path(path).filename());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["http_status"], c.status);
      continue;
    }
    EXPECT_EQ(Story(records, path),
              Concat(kFiveFailures, {"INFO Quarantine disabled, keeping failed file in original directory"}));
    for (const json& r : RecordsWithMsg(records, "Upload attempt failed", path)) {
      // An empty text in the table asks only for some error message, since the wording for an
      // exchange that was given up is not what this test is about.
      if (*c.error != '\0') {
        EXPECT_EQ(r["error"], c.error);
      } else {
        EXPECT_FALSE(r["error"].get<std::string>().empty());
      }
    }
  }
}

// With a base of 100 ms, the attempts must come at 0, 100 and 300 ms on the fake clock: the first
// sleep is one base, the second two.
TEST_F(UploaderTest, RetriesWithGrowingSleepsUntilTheThirdAttemptSucceeds) {
  FakeClock clock;
  std::mutex mu;
  std::vector<platform::Clock::TimePoint> attemptAt;  // by the test's clock, when each request came
  ApiServer server([&](const httplib::Request&, httplib::Response& res, int index) {
    {
      // The reply runs on a server thread, so it shares the list with the test under a lock.
      std::lock_guard lock(mu);
      attemptAt.push_back(clock.Now());
    }
    res.status = index < 2 ? 500 : 201;
    res.set_content(index < 2 ? "busy" : "ok", "text/plain");
  });
  // The fake clock governs the sleeps, while the stall time-out of 10 s still runs in real time,
  // so it must be long enough for a slow machine.
  UploaderTiming timing{100ms, 10s};
  timing.clock = &clock;
  auto up = NewUploader("", log_.logger(), timing);
  const std::string path = MakeFile("report.pdf", "%PDF-1.7 content");

  const auto start = clock.Now();
  up->Upload(ctx_, path, server.Url(), "secret-key", done_.Callback());
  // After each failure the task sleeps exactly its share of the back-off; nothing else moves it on.
  ASSERT_TRUE(clock.WaitForSleeper(start + timing.backoffBase));
  EXPECT_EQ(server.Requests().size(), 1u);
  // Moved on only after the sleeper has been seen. A failure that came after the jump would count
  // its sleep from the later time, and the task would then wait for a moment the test never
  // reaches.
  clock.Advance(timing.backoffBase);
  // The second sleep starts at one base and lasts two, so it ends at three bases after the start,
  // 300 ms here.
  ASSERT_TRUE(clock.WaitForSleeper(start + 3 * timing.backoffBase));
  EXPECT_EQ(server.Requests().size(), 2u);
  clock.Advance(2 * timing.backoffBase);
  ASSERT_TRUE(done_.WaitFor(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(attemptAt, (std::vector{start, start + timing.backoffBase, start + 3 * timing.backoffBase}));
  }
  EXPECT_EQ(up->FailedAttempts(), 2u);

  const auto records = log_.Records();
  // Two warnings, the success record and the closing one. A sleep or a retry leaves no record of
  // its own.
  ASSERT_EQ(records.size(), 4u);
  const std::string warn = "HTTP Error: status code 500, body: busy";
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["msg"], "Upload attempt failed");
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"file", "attempt", "error"}));
  EXPECT_EQ(records[0]["file"], path);
  EXPECT_EQ(records[0]["attempt"], 1);
  EXPECT_EQ(records[0]["error"], warn);
  EXPECT_EQ(records[1]["attempt"], 2);
  EXPECT_EQ(records[1]["error"], warn);
  EXPECT_EQ(records[2]["msg"], "File sent successfully");
  EXPECT_EQ(Keys(records[2]), (std::vector<std::string>{"file", "http_status"}));
  EXPECT_EQ(records[2]["file"], "report.pdf");
  EXPECT_EQ(records[2]["http_status"], 201);
  EXPECT_EQ(records[3]["level"], "INFO");
  EXPECT_EQ(records[3]["msg"], "Upload finished");
  EXPECT_EQ(Keys(records[3]), (std::vector<std::string>{"file", "status"}));
  EXPECT_EQ(records[3]["file"], path);
  EXPECT_EQ(records[3]["status"], "uploaded");

  // Every attempt reads the file anew and writes the same form with a boundary of its own.
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  std::set<std::string> contentTypes;
  for (const Seen& s : seen) {
    contentTypes.insert(s.Header("Content-Type"));
    // Equal although each boundary is different, because all boundaries have the same length and
    // the file has not changed.
    EXPECT_EQ(s.Header("Content-Length"), seen[0].Header("Content-Length"));
  }
  EXPECT_EQ(contentTypes.size(), 3u);
}

TEST_F(UploaderTest, TheAnswersStatusDecidesEvenWhenItsBodyRunsOutOfTime) {
  // The first answer to each file stalls after "par" until the end of the test; later ones end.
  ApiServer server([&](const httplib::Request& req, httplib::Response& res, int index) {
    // The refused file runs first and uses up its five attempts as requests 0 to 4, so request 5
    // is the first one for the accepted file. Another order of the two uploads would make the
    // wrong request stall.
    const bool stall = index == 0 || index == 5;
    res.status = req.path == "/refused" ? 500 : 200;
    // httplib calls this provider after the reply has returned, so stall is captured by value. The
    // first call, at offset 0, sends "par"; the next one sends the rest, after waiting if this
    // answer is to stall.
    res.set_chunked_content_provider("text/plain",
                                     [&server, stall](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) {
                                         sink.write("par", 3);
                                         return true;
                                       }
                                       if (stall) server.Hold();
                                       sink.write("tial", 4);
                                       sink.done();
                                       return true;
                                     });
  });
  // The stalled answer is given up after 1.5 s without a byte. That time-out costs the refused
  // file one ordinary attempt, and the status that had already arrived becomes its error.
  auto up = NewUploader("", log_.logger(), {10ms, 1500ms});
  const std::string refused = MakeFile("refused.pdf", "r");
  const std::string accepted = MakeFile("accepted.pdf", "a");
  RunOne(*up, refused, server.Url("/refused"));
  RunOne(*up, accepted, server.Url("/accepted"));

  const auto records = log_.Records();
  const auto failures = RecordsWithMsg(records, "Upload attempt failed", refused);
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[0]["error"], "HTTP Error: status code 500, body: par");
  EXPECT_EQ(failures[1]["error"], "HTTP Error: status code 500, body: partial");
  // An accepted upload is delivered once its answer's head is in; its body is not waited for.
  EXPECT_EQ(Story(records, accepted),
            (std::vector<std::string>{"INFO File sent successfully", "INFO Upload finished"}));
}

TEST_F(UploaderTest, AServerThatStopsAnsweringEndsTheAttemptOnceNothingMoves) {
  ApiServer server([&](const httplib::Request&, httplib::Response& res, int) {
    // Every attempt is held until the server goes away, so up to five handlers wait here at once.
    // The client gives up on each after 300 ms, so the whole task takes a little under 2 s.
    server.Hold();
    res.status = 200;
  });
  auto up = NewUploader("", log_.logger(), {10ms, 300ms});
  const std::string path = MakeFile("slow.pdf", "s");
  RunOne(*up, path, server.Url());

  const auto records = log_.Records();
  EXPECT_EQ(Story(records, path),
            Concat(kFiveFailures, {"INFO Quarantine disabled, keeping failed file in original directory"}));
  for (const json& r : RecordsWithMsg(records, "Upload attempt failed")) {
    // The count is that of the form without the request head: 232 fixed bytes, 8 for the name
    // "slow.pdf" and 1 for the content make 241.
    EXPECT_EQ(r["error"], "post " + server.Url() +
                              ": no progress for 300 ms waiting for an answer after sending all 241 bytes");
  }
  EXPECT_EQ(server.Requests().size(), 5u);
}

TEST_F(UploaderTest, ALargeRefusalPageMakesAShortRecord) {
  std::string page = std::string(1023, 'e') + "\xc3\xa9";  // a character across the cut
  // Fills the page up to exactly 1 MiB, which is the 1048576 that the record must give as the full
  // size.
  page += std::string((1 << 20) - page.size(), 'f');
  ApiServer server(Status(500, page));
  auto up = NewUploader("", log_.logger(), kFast);
  RunOne(*up, MakeFile("a.pdf", "a"), server.Url());

  std::istringstream lines(log_.Text());
  // Bounds whole log lines, so it also covers the time, the path and the keys around the shortened
  // error text.
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 2048u);
  const auto failures = RecordsWithMsg(log_.Records(), "Upload attempt failed");
  ASSERT_EQ(failures.size(), 5u);
  // A cut at 1024 bytes would fall between the two bytes of the accented letter. The letter is
  // left out whole, so 1023 bytes remain and the record stays valid UTF-8.
  EXPECT_EQ(failures[0]["error"],
            "HTTP Error: status code 500, body: " + std::string(1023, 'e') + "\xE2\x80\xA6 (1048576 bytes)");
}

// ---- the request ----------------------------------------------------------------------------

TEST_F(UploaderTest, SendsExactlyTheMultipartFormByteForByte) {
  RawServer server;
  std::string binary;
  // Since 7 is odd, the pattern runs through all 256 byte values, NUL and line breaks among them.
  // At this size libcurl would by itself add an Expect header, which the check of allowed names
  // below would catch.
  for (int i = 0; i < 1600 * 1024; ++i) binary += static_cast<char>(i * 7 % 256);  // over 1 MiB
  const struct {
    std::string name;
    std::string content;
    // The name as it must stand in the form: a quote and a backslash get a backslash before them,
    // CR and LF become %0D and %0A, and other bytes, such as UTF-8 letters or the control byte 1,
    // pass unchanged.
    std::string quotedName;
  } cases[] = {
      {"a.pdf", "", "a.pdf"},
      {"report.json", "{\"k\":1}\n", "report.json"},
      {"big.pdf", binary, "big.pdf"},
      {"a\"b\\c\rd\ne.pdf", "q", "a\\\"b\\\\c%0Dd%0Ae.pdf"},
      {"b\xc3\xa9richt \x01.pdf", "u", "b\xc3\xa9richt \x01.pdf"},
  };
  auto up = NewUploader("", log_.logger(), kFast);
  // One after another, because the receiver serves a single connection at a time and the checks
  // below pair request i with case i.
  for (const auto& c : cases) RunOne(*up, MakeFile(c.name, c.content), server.Url("/api"), "key-123");

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  // The boundary's length is fixed at 60 characters; the byte counts further down depend on it.
  const std::regex boundaryRe("\r\nContent-Type: multipart/form-data; boundary=([0-9a-f]{60})\r\n");
  const std::set<std::string> allowed = {"host",         "accept",        "user-agent",    "accept-encoding",
                                         "content-type", "authorization", "content-length"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& raw = seen[i];
    SCOPED_TRACE(c.quotedName);
    EXPECT_TRUE(raw.head.starts_with("POST /api HTTP/1.1\r\n"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(raw.head, m, boundaryRe)) << raw.head;
    const std::string b = m[1];
    EXPECT_NE(raw.head.find("\r\nAuthorization: Bearer key-123\r\n"), std::string::npos);
    EXPECT_NE(raw.head.find("\r\nContent-Length: " + std::to_string(raw.body.size()) + "\r\n"),
              std::string::npos);
    // Starts after the request line. getline leaves the CR at the end of each line, so the empty
    // line that ends the head reads as a lone CR.
    std::istringstream lines(raw.head.substr(raw.head.find("\r\n") + 2));
    for (std::string line; std::getline(lines, line) && line != "\r";) {
      std::string name = line.substr(0, line.find(':'));
      // The cast to unsigned char is needed because tolower is undefined for the negative values
      // that a plain char may hold.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.contains(name)) << line;
    }
    const std::string want = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             c.quotedName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             c.content + "\r\n--" + b + "--\r\n";
    // Compared as a bool on purpose: a mismatch in an EXPECT_EQ would print the whole 1.6 MB body.
    EXPECT_TRUE(raw.body == want) << "body differs";
    // The 232 bytes are the boundary twice, 2 x 60 = 120, plus 112 for the dashes, line breaks and
    // the two part headers. The name counts in its quoted form.
    EXPECT_EQ(raw.body.size(), 232 + c.quotedName.size() + c.content.size());
  }
  // The empty file: 232 bytes and the five of "a.pdf".
  EXPECT_EQ(seen[0].body.size(), 237u);
}

TEST_F(UploaderTest, AMultipartParserSeesOneFilePart) {
  ApiServer server(Status(200));
  auto up = NewUploader("", log_.logger(), kFast);
  std::string content = "%PDF-1.4\r\n--not-a-boundary\r\n";
  // The length is given explicitly, as the string would otherwise end at its leading NUL. Together
  // with the line that looks like a boundary, it shows that the content is not taken for part of
  // the form.
  content += std::string("\0\xff\r\n", 4);
  RunOne(*up, MakeFile("scan 01.pdf", content), server.Url());

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer secret-key");
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
  EXPECT_EQ(seen[0].Header("User-Agent"), "tolv-connect/" + std::string(platform::build::kVersion));
  ASSERT_EQ(seen[0].files.size(), 1u);
  EXPECT_EQ(seen[0].files[0].name, "file");
  EXPECT_EQ(seen[0].files[0].filename, "scan 01.pdf");
  EXPECT_EQ(seen[0].files[0].content_type, "application/octet-stream");
  EXPECT_EQ(seen[0].files[0].content, content);
}

TEST_F(UploaderTest, FollowsRedirectsWithTheFileAndKeepsTheKeyWithItsHost) {
  // Another loopback address, so that the redirect leads to a different host and not merely to
  // another port of the same one.
  ApiServer other(Status(200), std::make_unique<httplib::Server>(), "127.0.0.2");
  std::atomic<int> onceHits{0};
  ApiServer server([&](const httplib::Request& req, httplib::Response& res, int) {
    static const std::regex redirect("/r(\\d+)(/.*)");
    std::smatch m;
    // Only the first request to this path is redirected; later ones fall through to the 200 below,
    // which shows the method of the second upload unchanged.
    if (req.path == "/once" && onceHits++ == 0) {
      res.status = 303;
      res.set_header("Location", "/final");
    } else if (std::regex_match(req.path, m, redirect)) {
      // "/r307/elsewhere" splits into status 307 and the path "/elsewhere", which stands for the
      // other host. Any other path after the number is used as the new location on this server.
      res.status = std::stoi(m[1]);
      res.set_header("Location", m[2] == "/elsewhere" ? other.Url("/final") : std::string(m[2]));
    } else if (req.path == "/loop") {
      res.status = 302;
      res.set_header("Location", "/loop");
    } else {
      res.status = 200;
    }
  });
  const struct {
    const char* path;
    // Only 303 turns the upload into a GET. For 301 and 302 libcurl would by default go on with a
    // GET as well, so the POST expected here depends on the client asking for it.
    const char* followMethod;
    bool bodyAgain;
  } cases[] = {
      {"/r301/final", "POST", true}, {"/r302/final", "POST", true}, {"/r303/final", "GET", false},
      {"/r307/final", "POST", true}, {"/r308/final", "POST", true},
  };
  auto up = NewUploader("", log_.logger(), kFast);
  const std::string path = MakeFile("r.pdf", "redirected content");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The same server takes all cases, so requests are counted from here: the upload adds two, the
    // redirected one and the one that follows it.
    const std::size_t before = server.Requests().size();
    RunOne(*up, path, server.Url(c.path));
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), before + 2);
    const Seen& follow = seen[before + 1];
    EXPECT_EQ(follow.target, "/final");
    EXPECT_EQ(follow.method, c.followMethod);
    EXPECT_EQ(follow.Header("Authorization"), "Bearer secret-key");
    if (c.bodyAgain) {
      ASSERT_EQ(follow.files.size(), 1u);
      EXPECT_EQ(follow.files[0].content, "redirected content");
    } else {
      // A form would show up in files and any other content in body, so both must be empty.
      EXPECT_TRUE(follow.files.empty());
      EXPECT_TRUE(follow.body.empty());
    }
  }
  EXPECT_EQ(RecordsWithMsg(log_.Records(), "Upload finished").size(), std::size(cases));

  // A redirect that turned one upload into a GET leaves the next upload to that address a POST.
  RunOne(*up, path, server.Url("/once"));
  // The server has now seen POST /once and GET /final from the first upload and POST /once from
  // this one, which are the last three requests checked below.
  RunOne(*up, path, server.Url("/once"));
  {
    const auto seen = server.Requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 2].method, "GET");
    EXPECT_EQ(seen.back().target, "/once");
    EXPECT_EQ(seen.back().method, "POST");
    ASSERT_EQ(seen.back().files.size(), 1u);
    EXPECT_EQ(seen.back().files[0].content, "redirected content");
  }

  // The key stays with the host it was meant for.
  RunOne(*up, path, server.Url("/r307/elsewhere"));
  ASSERT_EQ(other.Requests().size(), 1u);
  // The file itself still goes to the other host, as the next line shows; just the key is held
  // back.
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(other.Requests()[0].files.size(), 1u);

  // Ten requests in a row at most per attempt, then the attempt fails.
  const std::size_t before = server.Requests().size();
  const std::string looping = MakeFile("loop.pdf", "l");
  RunOne(*up, looping, server.Url("/loop"));
  // Each of the five attempts gives up after ten requests, so 50 arrive in all.
  EXPECT_EQ(server.Requests().size() - before, 5u * 10u);
  EXPECT_EQ(Story(log_.Records(), looping),
            Concat(kFiveFailures, {"INFO Quarantine disabled, keeping failed file in original directory"}));
}

TEST_F(UploaderTest, HonoursTheProxyVariablesIncludingUpperCaseHttpProxy) {
  ApiServer proxy(Status(200));
  ApiServer direct(Status(200));
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string path = MakeFile("p.pdf", "p");
  {
    ::setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
    // Made after the variable is set, and anew for each environment tried below, so that no
    // uploader carries settings or open connections over from an earlier one.
    auto up = NewUploader("", log_.logger(), kFast);
    // The address names port 1, where the test runs no server. The upload can succeed only through
    // the proxy, which receives the full address as its request target.
    RunOne(*up, path, "http://localhost:1/api");
  }
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://localhost:1/api");
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "localhost:1");

  // HTTP_PROXY is still set here, so each direct delivery shows that the variable in the table
  // overrides it. With REQUEST_METHOD set, as in a CGI program, HTTP_PROXY might come from a
  // request's Proxy header, and the test expects it to be ignored.
  const struct {
    const char* name;
    const char* value;
  } bypasses[] = {{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "localhost,127.0.0.1"}, {"REQUEST_METHOD", "POST"}};
  for (const auto& b : bypasses) {
    SCOPED_TRACE(b.name);
    ::setenv(b.name, b.value, 1);
    auto up = NewUploader("", log_.logger(), kFast);
    RunOne(*up, path, direct.Url());
    // The uploader and its engine thread are gone before the environment changes: unsetenv while
    // another thread reads a variable is a data race.
    up.reset();
    ::unsetenv(b.name);
  }
  EXPECT_EQ(direct.Requests().size(), std::size(bypasses));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(UploaderTest, RefusesAServerCertificateThatDoesNotVerify) {
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  // The certificate names the right address and is still valid. What is left to object to is that
  // it is self-signed, so the refusal cannot come from a wrong name.
  const auto made = tolv::testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                               "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ApiServer server(Status(200), std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  ASSERT_TRUE(server.Url().starts_with("https://"));
  auto up = NewUploader("", log_.logger(), kFast);
  const std::string path = MakeFile("tls.pdf", "t");
  RunOne(*up, path, server.Url());

  const auto records = log_.Records();
  EXPECT_EQ(Story(records, path),
            Concat(kFiveFailures, {"INFO Quarantine disabled, keeping failed file in original directory"}));
  for (const json& r : RecordsWithMsg(records, "Upload attempt failed")) {
    EXPECT_NE(r["error"].get<std::string>().find("certificate"), std::string::npos) << r.dump();
  }
  // The handshake fails before any part of the request is sent, so neither the key nor the file
  // reaches the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UploaderTest, AnApiKeyWithAControlCharacterIsNeverSent) {
  ApiServer server(Status(200));
  auto up = NewUploader("", log_.logger(), kFast);
  // The explicit length keeps the NUL inside the key; without it the string would be just "go".
  const std::string keys[] = {"good\r\nX-Injected: 1",  "good\n",  "good\r", "go\tod",
                              std::string("go\0od", 5), "good\x7f"};
  for (const std::string& key : keys) {
    // The task counter goes up with every RunOne, which gives each key a file of its own, so the
    // records can be told apart.
    const std::string path = MakeFile("k" + std::to_string(expected_) + ".pdf", "k");
    RunOne(*up, path, server.Url(), key);
    for (const json& r : RecordsWithMsg(log_.Records(), "Upload attempt failed", path)) {
      EXPECT_EQ(r["error"], "refusing to send header \"Authorization\": its value holds a control character");
    }
  }
  EXPECT_TRUE(server.Requests().empty());
  // The refusal names the header but must not repeat its value in the log. The search finds those
  // keys that hold "good" unbroken.
  EXPECT_EQ(log_.Text().find("good"), std::string::npos);
}

// ---- cancellation ---------------------------------------------------------------------------

TEST_F(UploaderTest, ACancelledTokenEndsTheTaskBeforeItsFirstAttempt) {
  ApiServer server(Status(200));
  auto up = NewUploader((dir_ / "q").string(), log_.logger(), kFast);
  ctx_->Cancel();
  const std::string path = MakeFile("c.pdf", "c");
  RunOne(*up, path, server.Url());

  const auto records = log_.Records();
  // The cancellation record is the only one: the task ends before an attempt that could fail, and
  // without the final ERROR.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["msg"], "Upload cancelled");
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"file", "reason", "status"}));
  EXPECT_EQ(records[0]["file"], path);
  EXPECT_EQ(records[0]["reason"], "context canceled");
  EXPECT_EQ(records[0]["status"], "cancelled");
  EXPECT_TRUE(server.Requests().empty());
  // The quarantine directory is not even created for a cancelled task.
  EXPECT_FALSE(fs::exists(dir_ / "q"));
  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::Cancelled));
}

// The cancelled request fails like any other attempt, and its back-off sleep follows in full. Only
// then does the task look at the token, except after the fifth attempt, where it goes on to the
// quarantine.
TEST_F(UploaderTest, CancellingARunningAttemptAbortsItAndStillSleepsInFull) {
  const struct {
    int cancelAt;  // number of the attempt whose request the cancellation aborts
    std::vector<std::string> story;
  } cases[] = {
      {2, Concat(Repeat("WARN Upload attempt failed", 2), {"INFO Upload cancelled"})},
      // After the fifth attempt there is no poll: the final record and the copy follow.
      {5, Concat(kFiveFailures, {"INFO Copied failed file to quarantine"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelAt);
    LogFile log;
    // Each case needs its own token. The first case cancels its token for good, and the second
    // task would end before its first attempt.
    auto ctx = std::make_shared<platform::CancellationToken>();
    ApiServer server([&](const httplib::Request&, httplib::Response& res, int index) {
      // Requests are numbered from 0, attempts from 1. All earlier attempts get their 500 at once
      // and lead to an ordinary sleep.
      if (index == c.cancelAt - 1) server.Hold();
      res.status = 500;
    });
    FakeClock clock;
    UploaderTiming timing{50ms, 10s};
    timing.clock = &clock;
    auto up = NewUploader((dir_ / "q").string(), log.logger(), timing);
    const std::string path = MakeFile("cancel" + std::to_string(c.cancelAt) + ".pdf", "c");
    Completion done;
    up->Upload(ctx, path, server.Url(), "k", done.Callback());
    // The sleep after the n'th failure: 2^(n-1) bases from the failure on.
    const auto sleepAfter = [&](int n) { return timing.backoffBase * (1 << (n - 1)); };
    // Brings the task to the attempt under test: one sleep for the case of attempt 2, four for
    // that of attempt 5. The fake time stands still between the calls, so adding the sleep to
    // Now() gives the exact wake-up time.
    for (int n = 1; n < c.cancelAt; ++n) {
      ASSERT_TRUE(clock.WaitForSleeper(clock.Now() + sleepAfter(n)));
      clock.Advance(sleepAfter(n));
    }
    // The cancellation must hit a request that is under way, so it waits until the server is
    // holding it.
    ASSERT_TRUE(server.WaitForHolding(1));
    ctx->Cancel();
    // The sleep after the aborted attempt is as long as ever and not cut short by the cancellation.
    ASSERT_TRUE(clock.WaitForSleeper(clock.Now() + sleepAfter(c.cancelAt)));
    // The task is still asleep on the fake clock although its token was cancelled long before.
    EXPECT_EQ(done.Count(), 0);
    clock.Advance(sleepAfter(c.cancelAt));
    ASSERT_TRUE(done.WaitFor(1));

    const auto records = log.Records();
    EXPECT_EQ(Story(records, path), c.story);
    const auto failures = RecordsWithMsg(records, "Upload attempt failed");
    ASSERT_EQ(failures.size(), static_cast<std::size_t>(c.cancelAt));
    EXPECT_EQ(failures.back()["error"], "post " + server.Url() + ": context canceled");
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(c.cancelAt));
  }
}

TEST_F(UploaderTest, AnAttemptWaitingForItsTurnFailsWhenCancelled) {
  ApiServer server([&](const httplib::Request&, httplib::Response& res, int) { res.status = 200; });
  ApiServer holding([&](const httplib::Request&, httplib::Response& res, int) {
    holding.Hold();
    res.status = 200;
  });
  auto up = NewUploader("", log_.logger(), kFast);
  // Fills the room for one host with held requests, so that the next upload to it has to wait
  // inside the engine.
  for (int i = 0; i < kMaxRequestsPerHost; ++i) {
    up->Upload(ctx_, MakeFile("busy" + std::to_string(i) + ".pdf", "b"), holding.Url(), "k",
               done_.Callback());
  }
  ASSERT_TRUE(holding.WaitForHolding(kMaxRequestsPerHost));
  const std::string waiting = MakeFile("waiting.pdf", "w");
  up->Upload(ctx_, waiting, holding.Url(), "k", done_.Callback());
  // Another host is not held up by the busy one.
  RunOne(*up, MakeFile("free.pdf", "f"), server.Url());
  // One task has already ended, the one for the free host. With the four held and the one waiting,
  // six are expected.
  expected_ += kMaxRequestsPerHost + 1;
  ctx_->Cancel();
  ASSERT_TRUE(done_.WaitFor(expected_));

  const auto records = log_.Records();
  // The waiting attempt counts as failed although nothing was sent. Its sleep follows, and the
  // poll after that ends the task.
  EXPECT_EQ(Story(records, waiting),
            (std::vector<std::string>{"WARN Upload attempt failed", "INFO Upload cancelled"}));
  EXPECT_EQ(RecordsWithMsg(records, "Upload attempt failed", waiting)[0]["error"],
            "post " + holding.Url() + ": context canceled");
  // The fifth request never left: the server has seen just the four that filled its room.
  EXPECT_EQ(holding.Requests().size(), static_cast<std::size_t>(kMaxRequestsPerHost));
  EXPECT_EQ(RecordsWithMsg(records, "Upload cancelled").size(),
            static_cast<std::size_t>(kMaxRequestsPerHost + 1));
}

// Far more tasks than the engine takes at once for one host: the rest wait in the uploader, another
// host is not held up by them, and a cancellation ends every one of them with its record.
TEST_F(UploaderTest, TasksBeyondTheEnginesRoomWaitTheirTurnAndEndWhenCancelled) {
  ApiServer server([&](const httplib::Request&, httplib::Response& res, int) { res.status = 200; });
  ApiServer holding([&](const httplib::Request&, httplib::Response& res, int) {
    holding.Hold();
    res.status = 200;
  });
  auto up = NewUploader("", log_.logger(), kFast);
  // 96 tasks: 32 are handed to the engine, where 4 of them run and 28 queue, and the other 64 wait
  // in the uploader.
  constexpr int kHeld = kMaxAttemptsInEngine * 3;
  std::vector<std::string> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(MakeFile("held" + std::to_string(i) + ".pdf", "h"));
    up->Upload(ctx_, held.back(), holding.Url(), "k", done_.Callback());
  }
  // Proves that the room for this host is full before the upload to the free host starts.
  ASSERT_TRUE(holding.WaitForHolding(kMaxRequestsPerHost));
  RunOne(*up, MakeFile("free.pdf", "f"), server.Url());
  expected_ += kHeld;
  ctx_->Cancel();
  ASSERT_TRUE(done_.WaitFor(expected_));

  const auto records = log_.Records();
  EXPECT_EQ(RecordsWithMsg(records, "Upload cancelled").size(), static_cast<std::size_t>(kHeld));
  EXPECT_EQ(holding.Requests().size(), static_cast<std::size_t>(kMaxRequestsPerHost));
  // Those that never reached the engine made no attempt.
  EXPECT_EQ(RecordsWithMsg(records, "Upload attempt failed").size(),
            static_cast<std::size_t>(kMaxAttemptsInEngine));
  // The last task was far behind the 32 in the engine, so it leaves no failed attempt, just its
  // cancellation.
  EXPECT_EQ(Story(records, held.back()), (std::vector<std::string>{"INFO Upload cancelled"}));
}

TEST_F(UploaderTest, DestroyingTheUploaderEndsRunningTasks) {
  ApiServer server([&](const httplib::Request&, httplib::Response& res, int) {
    server.Hold();
    res.status = 200;
  });
  auto up = NewUploader("", log_.logger(), kFast);
  up->Upload(ctx_, MakeFile("a.pdf", "a"), server.Url(), "k", done_.Callback());
  ASSERT_TRUE(server.WaitForHolding(1));
  // Returns only after the engine thread has been joined, and each abandoned task has made its
  // report by then, so the outcome can be read without waiting.
  up.reset();
  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::Abandoned));
  EXPECT_TRUE(log_.Records().empty());
}

// An attempt that fails while the uploader is being destroyed, after its back-off thread has been
// told to stop and before the engine has, still finds the back-off queue: the task is abandoned with
// the others.
TEST_F(UploaderTest, AnAttemptThatFailsWhileTheUploaderIsDestroyedIsAbandoned) {
  ApiServer server([&](const httplib::Request&, httplib::Response& res, int) {
    server.Hold();
    res.status = 500;
  });
  auto up = NewUploader("", log_.logger(), kFast);
  up->Upload(ctx_, MakeFile("late.pdf", "l"), server.Url(), "k", done_.Callback());
  ASSERT_TRUE(server.WaitForHolding(1));
  // The back-off thread is busy, so the destructor waits for it with the engine still running.
  std::promise<void> busy;
  std::promise<void> release;
  // Shared, so that the posted function holds a copy of its own and does not depend on the
  // promise's single future.
  std::shared_future<void> released = release.get_future().share();
  up->PostToSleeps([&busy, released] {
    busy.set_value();
    released.wait();
  });
  // Makes sure the back-off thread is really inside the posted function before the destructor
  // starts. Otherwise it might stop without ever running it.
  busy.get_future().wait();
  // Runs on a thread of its own because the destructor blocks until the back-off thread is let go,
  // which this test does further down. The test leaves up alone until the join.
  std::thread destroy([&] { up.reset(); });
  // Nothing signals that the destructor has begun to wait, so it is simply given some time to get
  // there. The second pause does the same for the failure on the engine thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(tolv::testing::TestSize(100, 1000)));
  server.Release();  // the attempt fails on the engine thread now
  ASSERT_TRUE(server.WaitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(tolv::testing::TestSize(100, 1000)));
  // Lets the back-off thread finish, after which the destructor can go on to stop the engine.
  release.set_value();
  destroy.join();
  ASSERT_TRUE(done_.WaitFor(1));
  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::Abandoned));
}

TEST_F(UploaderTest, PostedWorkRunsOnTheEngineThreadThatEndsTheTasks) {
  ApiServer server([](const httplib::Request&, httplib::Response& res, int) { res.status = 200; });
  auto up = NewUploader("", log_.logger(), kFast);
  std::thread::id taskThread;
  up->Upload(ctx_, MakeFile("a.pdf", "a"), server.Url(), "k",
             [&, done = done_.Callback()](UploadOutcome outcome) {
               // Written before done() takes its lock, so the test, which has passed WaitFor under
               // the same lock, reads the finished value.
               taskThread = std::this_thread::get_id();
               done(outcome);
             });
  ASSERT_TRUE(done_.WaitFor(1));
  std::promise<std::thread::id> ran;
  up->Post([&] { ran.set_value(std::this_thread::get_id()); });
  auto where = ran.get_future();
  // Waits with a limit, so that work that never runs fails the test here rather than hanging it in
  // get().
  ASSERT_EQ(where.wait_for(60s), std::future_status::ready);
  const std::thread::id postedThread = where.get();
  EXPECT_EQ(postedThread, taskThread);
  EXPECT_NE(postedThread, std::this_thread::get_id());
}

// A report that fails is its caller's own: the task has ended all the same, and it is neither
// failed nor tried again.
TEST_F(UploaderTest, AReportThatThrowsStillEndsTheTaskOnce) {
  ApiServer server(Status(200));
  auto up = NewUploader("", log_.logger(), kFast);
  const std::string path = MakeFile("a.pdf", "a");
  up->Upload(ctx_, path, server.Url(), "k", [&](UploadOutcome outcome) {
    // The end is counted before the throw, otherwise the test would wait in vain. A report made
    // twice would show up as an extra outcome below.
    done_.Callback()(outcome);
    throw std::runtime_error("report failed");
  });
  ASSERT_TRUE(done_.WaitFor(++expected_));
  // A later task runs on the same engine thread, after whatever the failed report left behind.
  RunOne(*up, MakeFile("b.pdf", "b"), server.Url());

  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::Delivered, UploadOutcome::Delivered));
  EXPECT_EQ(Story(log_.Records(), path),
            (std::vector<std::string>{"INFO File sent successfully", "INFO Upload finished"}));
  EXPECT_TRUE(RecordsWithMsg(log_.Records(), "Upload attempt failed").empty());
  // One request for each file: the exception did not lead to a second delivery.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// ---- many uploads ---------------------------------------------------------------------------

TEST_F(UploaderTest, ManyUploadsShareAFewConnectionsOnOneThread) {
  ApiServer server([&](const httplib::Request&, httplib::Response& res, int index) {
    // The first request passes freely, so that the connection and all threads exist before the
    // threads are counted; all later ones are held until Release.
    if (index > 0) server.Hold();
    res.status = 200;
  });
  auto up = NewUploader("", log_.logger(), kFast);
  RunOne(*up, MakeFile("first.pdf", "f"), server.Url());  // the server's threads are all up now
  const int threadsIdle = ThreadCount();

  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    up->Upload(ctx_, MakeFile("m" + std::to_string(i) + ".json", "{}"), server.Url(), "k", done_.Callback());
  }
  ASSERT_TRUE(server.WaitForHolding(kMaxRequestsPerHost));
  // Four requests are running and 296 more tasks are pending, yet no thread has been added since
  // the single upload.
  EXPECT_EQ(ThreadCount(), threadsIdle);
  server.Release();
  ASSERT_TRUE(done_.WaitFor(kFiles + 1));
  expected_ += kFiles;

  EXPECT_EQ(RecordsWithMsg(log_.Records(), "Upload finished").size(), static_cast<std::size_t>(kFiles + 1));
  const auto seen = server.Requests();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles + 1));
  EXPECT_LE(server.MaxConcurrent(), kMaxRequestsPerHost);
  // All requests come from the same address, so the client's port identifies the connection. A
  // connection used again shows the same port.
  std::set<int> connections;
  for (const Seen& s : seen) connections.insert(s.remotePort);
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kMaxRequestsPerHost));

  // Later uploads go over the connections kept open.
  RunOne(*up, MakeFile("later.pdf", "l"), server.Url());
  // Works only because the server, too, keeps its connections open after hundreds of requests.
  EXPECT_TRUE(connections.contains(server.Requests().back().remotePort));
  EXPECT_EQ(ThreadCount(), threadsIdle);
}

// ---- the quarantine copy ----------------------------------------------------------------------

TEST_F(UploaderTest, AFileThatFailedEveryAttemptIsCopiedIntoQuarantine) {
  ApiServer server(Status(503, "down"));
  const std::string content = "line 1\nline 2\n";
  const std::string path = MakeFile("f.pdf", content);
  auto up = NewUploader((dir_ / "q").string(), log_.logger(), kFast);
  up->Upload(ctx_, path, server.Url(), "k", done_.Callback());
  ASSERT_TRUE(done_.WaitFor(1));

  const auto records = log_.Records();
  EXPECT_EQ(Story(records, path), Concat(kFiveFailures, {"INFO Copied failed file to quarantine"}));
  const auto final = RecordsWithMsg(records, "Failed to upload file after multiple retries");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(Keys(final[0]), (std::vector<std::string>{"file", "error", "status"}));
  EXPECT_EQ(final[0]["error"], "HTTP Error: status code 503, body: down");
  EXPECT_EQ(final[0]["status"], "failed");
  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::Quarantined));
  EXPECT_EQ(ReadFile(dir_ / "q/f.pdf"), content);
  // The quarantine gets a copy; the original stays where it was.
  EXPECT_EQ(ReadFile(path), content);
}

TEST_F(UploaderTest, QuarantineOffKeepsTheFileWhereItIs) {
  ApiServer server(Status(500));
  auto up = NewUploader("", log_.logger(), kFast);
  const std::string path = MakeFile("keep.pdf", "k");
  RunOne(*up, path, server.Url());

  const auto records = log_.Records();
  const auto off = RecordsWithMsg(records, "Quarantine disabled, keeping failed file in original directory");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["level"], "INFO");
  EXPECT_EQ(Keys(off[0]), (std::vector<std::string>{"file", "status"}));
  EXPECT_EQ(off[0]["status"], "failed_not_quarantined");
  EXPECT_EQ(Story(records, path),
            Concat(kFiveFailures, {"INFO Quarantine disabled, keeping failed file in original directory"}));
  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::KeptInPlace));
  EXPECT_EQ(ReadFile(path), "k");
}

TEST_F(UploaderTest, AVanishedFileFailsEveryAttemptWithoutARequest) {
  ApiServer server(Status(200));
  auto up = NewUploader((dir_ / "q").string(), log_.logger(), kFast);
  // The file is never created, so opening it fails on every attempt and again for the quarantine
  // copy.
  const std::string path = (dir_ / "gone.pdf").string();
  RunOne(*up, path, server.Url());

  const auto records = log_.Records();
  EXPECT_EQ(Story(records, path),
            Concat(kFiveFailures, {"ERROR Failed to open source file for quarantine copy"}));
  const std::string openError = "open " + path + ": no such file or directory";
  for (const json& r : RecordsWithMsg(records, "Upload attempt failed")) EXPECT_EQ(r["error"], openError);
  const auto failed = RecordsWithMsg(records, "Failed to open source file for quarantine copy");
  EXPECT_EQ(Keys(failed[0]), (std::vector<std::string>{"file", "error"}));
  EXPECT_EQ(failed[0]["error"], openError);
  EXPECT_TRUE(server.Requests().empty());
  // The directory is created even though there is nothing to copy, but no empty or partial file is
  // left in it.
  EXPECT_TRUE(fs::is_directory(dir_ / "q"));
  EXPECT_TRUE(fs::is_empty(dir_ / "q"));
  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::QuarantineFailed));
}

TEST_F(UploaderTest, NeverFollowsALinkOrOpensASpecialFileInTheWatchedPlace) {
  ApiServer server(Status(200));
  const fs::path watched = dir_ / "watched";
  fs::create_directories(watched);
  WriteFile(dir_ / "secret", "root only");
  fs::create_symlink(dir_ / "secret", watched / "link.pdf");
  // An ordinary open of a FIFO for reading blocks until a writer comes. On the one engine thread
  // that would stop every other upload too, so this case also shows that opening does not wait.
  ASSERT_EQ(::mkfifo((watched / "fifo.pdf").c_str(), 0644), 0);
  fs::create_directory(watched / "dir.pdf");
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"link.pdf", "refusing to follow a symbolic link"},
      {"fifo.pdf", "not a regular file"},
      {"dir.pdf", "not a regular file"},
  };
  auto up = NewUploader((dir_ / "q").string(), log_.logger(), kFast);
  // All three run together on one uploader, so the records are then picked out by path.
  for (const auto& c : cases)
    up->Upload(ctx_, (watched / c.name).string(), server.Url(), "k", done_.Callback());
  ASSERT_TRUE(done_.WaitFor(std::size(cases)));

  const auto records = log_.Records();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (watched / c.name).string();
    EXPECT_EQ(Story(records, path),
              Concat(kFiveFailures, {"ERROR Failed to open source file for quarantine copy"}));
    const std::string want = "open " + path + ": " + c.error;
    for (const json& r : RecordsWithMsg(records, "Upload attempt failed", path)) EXPECT_EQ(r["error"], want);
    EXPECT_EQ(RecordsWithMsg(records, "Failed to open source file for quarantine copy", path)[0]["error"],
              want);
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "q"));
}

// With the watched directory taken up, files are opened by name inside it and nowhere else. Each
// attempt tells which version it opened, or that it opened none, so the caller can record what was
// sent.
TEST_F(UploaderTest, OpensFilesOnlyInsideTheDirectoryTakenUpAndTellsWhichVersionItSent) {
  ApiServer server(Status(200));
  const fs::path watched = dir_ / "watched";
  const std::string a = MakeFile("a.pdf", "in the directory taken up", watched);
  auto dirs = std::make_shared<platform::dir::Registry>();
  auto opened = platform::dir::OpenDir(watched.string());
  ASSERT_TRUE(opened) << opened.error().message();
  dirs->Set(*opened);
  auto up = NewUploader("", log_.logger(), kFast, dirs);
  std::mutex mu;
  std::map<std::string, std::vector<std::optional<platform::FileIdentity>>> took;
  const auto upload = [&](const std::string& path) {
    up->Upload(ctx_, path, server.Url(), "k", done_.Callback(),
               [&](const std::string& file, const std::optional<platform::FileIdentity>& id) {
                 // The callback runs on the engine thread, while the test reads the map at the
                 // end.
                 std::lock_guard lock(mu);
                 took[file].push_back(id);
                 return TaskStanding::Current;
               });
  };
  struct stat st {};
  // The identity is taken before the upload, as the value that the first callback must report.
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  upload(a);
  ASSERT_TRUE(done_.WaitFor(1));

  // Swapped for a link (root's own, which the walk follows) to a directory holding a file of the
  // same name: that file is never read, right after the swap or later.
  fs::rename(watched, dir_ / "watched.old");
  // Removed so that no attempt can deliver it through a handle still open on the renamed
  // directory. The only a.pdf left is the one that must not be read.
  fs::remove(dir_ / "watched.old/a.pdf");
  fs::create_directories(dir_ / "elsewhere");
  WriteFile(dir_ / "elsewhere/a.pdf", "another directory's file");
  fs::create_directory_symlink(dir_ / "elsewhere", watched);
  upload(a);
  ASSERT_TRUE(done_.WaitFor(2));

  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::Delivered, UploadOutcome::KeptInPlace));
  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].files.size(), 1u);
  EXPECT_EQ(seen[0].files[0].content, "in the directory taken up");
  const auto records = log_.Records();
  const auto failures = RecordsWithMsg(records, "Upload attempt failed", a);
  ASSERT_EQ(failures.size(), 5u);
  // The last attempt comes well after the first: by then the directory is walked again.
  EXPECT_EQ(failures.back()["error"],
            "open " + watched.string() + ": no longer the directory that was opened there");
  // The first delivery, the five attempts, and the look before the final record.
  std::lock_guard lock(mu);
  // Entry 0 belongs to the delivery. The six that follow must be empty, since nothing could be
  // opened then.
  ASSERT_EQ(took[a].size(), 7u);
  EXPECT_EQ(took[a][0], platform::IdentityOf(st));
  for (std::size_t i = 1; i < took[a].size(); ++i) EXPECT_EQ(took[a][i], std::nullopt) << i;
}

// ---- which version an attempt sends ---------------------------------------------------------

// The fake clock for every wait, with a wall clock that the test sets ahead of the real one: files
// take their change times from the real clock, so a file looks changed just now or long ago as the
// test says.
class WallAhead final : public platform::Clock {
 public:
  TimePoint Now() const override { return fake.Now(); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    fake.WaitUntil(cv, lock, deadline);
  }
  std::chrono::system_clock::time_point WallNow() const override {
    // With a quiet period of 2 s, a lead of one hour makes a file written just now look an hour
    // old and therefore quiet, while a lead of zero makes it look freshly changed.
    return std::chrono::system_clock::now() + ahead.load();
  }
  // Advances the fake clock to the wake-up of a task waiting for its file to be quiet, which comes
  // before limit; false when no task waits.
  bool WakeWaiter(platform::Clock::TimePoint limit) {
    // The wake-up depends on the file's real change time, which the test cannot predict to the
    // tick. So it looks for any deadline before the limit and then advances by exactly what is
    // left.
    const auto wake = fake.WaitForDeadlineBefore(limit);
    if (!wake) return false;
    fake.Advance(*wake - fake.Now());
    return true;
  }

  FakeClock fake;
  // Atomic, because the test changes it while the engine thread may be reading the time.
  std::atomic<std::chrono::system_clock::duration> ahead{std::chrono::hours(1)};  // all written long ago
};

// What the keeper of owed files answers for one task: the test decides when a newer version has a
// task of its own.
struct Standing {
  std::atomic<TaskStanding> now{TaskStanding::Current};
  Uploader::OnOpened Ask() {
    // Answers the same for every version, and reads the flag afresh on each call, so a change made
    // by the test counts from the next opening on. The object must outlive the tasks that ask it.
    return [this](const std::string&, const std::optional<platform::FileIdentity>&) { return now.load(); };
  }
};

std::vector<std::string> SentContents(ApiServer& server) {
  std::vector<std::string> out;
  // A request without a file part gives an empty string, so the list still has one entry per
  // request.
  for (const Seen& s : server.Requests()) out.push_back(s.files.empty() ? "" : s.files[0].content);
  return out;
}

// A retry sends the version its task was given, or a later one nobody has changed for the quiet
// period; a version changed since, maybe half written, waits, and goes with the newer version's own
// task once that has the file.
TEST_F(UploaderTest, ARetrySendsOnlyItsOwnVersionOrALaterQuietOne) {
  const struct {
    const char* name;
    bool quietBeforeRetry;  // the rewrite is whole and left alone before the retry is due
    std::vector<std::string> sent;
    std::vector<UploadOutcome> outcomes;
  } cases[] = {
      {"half",
       false,
       {"version one", "version two, complete"},
       {UploadOutcome::Withdrawn, UploadOutcome::Delivered}},
      {"quiet", true, {"version one", "version two, complete"}, {UploadOutcome::Delivered}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    ApiServer server([](const httplib::Request&, httplib::Response& res, int index) {
      // Only the first request fails, so each case has exactly one back-off during which the file
      // can be rewritten.
      res.status = index == 0 ? 500 : 200;
    });
    WallAhead clock;
    UploaderTiming timing{100ms, 10s};
    timing.quiet = 2s;
    timing.clock = &clock;
    auto up = NewUploader("", log.logger(), timing);
    const std::string path = MakeFile(std::string(c.name) + ".json", "version one");
    Completion done;
    Standing first;
    up->Upload(ctx_, path, server.Url(), "k", done.Callback(), first.Ask());
    // The failed attempt has read version one by now, so the rewrite below cannot reach it.
    ASSERT_TRUE(clock.fake.WaitForSleeper(clock.fake.Now() + timing.backoffBase));
    ASSERT_EQ(server.Requests().size(), 1u);

    // The producer rewrites the file in place during the back-off.
    WriteFile(path, "vers");
    // From here on the change looks recent, so "vers" must not be sent when the back-off ends.
    clock.ahead = 0s;
    if (c.quietBeforeRetry) {
      WriteFile(path, "version two, complete");
      clock.ahead = 1h;
    }
    clock.fake.Advance(timing.backoffBase);
    Standing second;
    if (!c.quietBeforeRetry) {
      // The retry waits for the file to be quiet and sends nothing meanwhile.
      ASSERT_TRUE(clock.fake.WaitForDeadlineBefore(clock.fake.Now() + timing.quiet + 1ms));
      // The back-off is over, but the retry is waiting for quiet, so the server still has just the
      // first request.
      EXPECT_EQ(server.Requests().size(), 1u);
      // The rewrite is finished and its events are read: a newer task has the file now.
      WriteFile(path, "version two, complete");
      // Set before the waiting task is woken: it asks again when it opens the file and then ends
      // as Withdrawn. The newer task for the same path starts after that.
      first.now = TaskStanding::Superseded;
      up->Upload(ctx_, path, server.Url(), "k", done.Callback(), second.Ask());
      // The file must look old before the wake-up, or the task would find it freshly changed again
      // and go back to waiting.
      clock.ahead = 1h;
      ASSERT_TRUE(clock.WakeWaiter(clock.fake.Now() + timing.quiet + 1ms));
    }
    ASSERT_TRUE(done.WaitFor(c.outcomes.size()));

    EXPECT_EQ(SentContents(server), c.sent);
    // The order is fixed: the second task for a path cannot start until the first has ended, so
    // Withdrawn comes before Delivered.
    EXPECT_EQ(done.Outcomes(), c.outcomes);
    // The one failure is the 500; waiting for the file to be quiet adds none.
    EXPECT_EQ(up->FailedAttempts(), 1u);
    // The same for both cases, because a withdrawn task leaves no record of its ending.
    EXPECT_EQ(Story(log.Records(), path),
              (std::vector<std::string>{"WARN Upload attempt failed", "INFO File sent successfully",
                                        "INFO Upload finished"}));
  }
}

// A first attempt too: a timer that fired while newer writes of the file still waited unread (a
// stalled event loop) does not get a version that was not quiet.
TEST_F(UploaderTest, AFirstAttemptWaitsForAFileChangedWithinTheQuietPeriod) {
  ApiServer server(Status(200));
  WallAhead clock;
  UploaderTiming timing{100ms, 10s};
  timing.quiet = 2s;
  timing.clock = &clock;
  auto up = NewUploader("", log_.logger(), timing);
  const std::string path = MakeFile("stalled.json", "{\"part");
  // Set before Upload, so that the very first look at the file finds it freshly changed.
  clock.ahead = 0s;
  up->Upload(ctx_, path, server.Url(), "k", done_.Callback());
  // The wait can last at most the quiet period, as the file was changed before now. The extra
  // millisecond keeps a wake-up after exactly 2 s within the limit.
  ASSERT_TRUE(clock.fake.WaitForDeadlineBefore(clock.fake.Now() + timing.quiet + 1ms));
  EXPECT_TRUE(server.Requests().empty());
  WriteFile(path, "{\"part\": \"whole\"}");
  clock.ahead = 1h;
  ASSERT_TRUE(clock.WakeWaiter(clock.fake.Now() + timing.quiet + 1ms));
  ASSERT_TRUE(done_.WaitFor(1));

  EXPECT_EQ(SentContents(server), std::vector<std::string>{"{\"part\": \"whole\"}"});
  EXPECT_THAT(done_.Outcomes(), ElementsAre(UploadOutcome::Delivered));
  // Although the first attempt had to look at the file twice, it does not count as failed.
  EXPECT_EQ(up->FailedAttempts(), 0u);
}

// The quarantine copy is made only of the task's own version or a later quiet one: a file being
// rewritten when the attempts have run out waits, and once a newer version has a task of its own
// the old task ends without a copy and without the final ERROR.
TEST_F(UploaderTest, TheQuarantineCopyIsNeverMadeOfAVersionStillBeingWritten) {
  const struct {
    const char* name;
    bool newerTask;
    // In the first case the five warnings stand alone: the withdrawn task writes neither the final
    // ERROR nor a record about the quarantine.
    std::vector<std::string> story;
    std::optional<std::string> copy;
    UploadOutcome outcome;
  } cases[] = {
      {"taken", true, Repeat("WARN Upload attempt failed", 5), std::nullopt, UploadOutcome::Withdrawn},
      {"still", false, Concat(kFiveFailures, {"INFO Copied failed file to quarantine"}),
       "version two, complete", UploadOutcome::Quarantined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    ApiServer server(Status(500));
    WallAhead clock;
    UploaderTiming timing{10ms, 10s};
    timing.quiet = 2s;
    timing.clock = &clock;
    // A directory of its own for each case, so that the check for a missing copy cannot be upset
    // by the other case.
    const fs::path q = dir_ / ("q-" + std::string(c.name));
    auto up = NewUploader(q.string(), log.logger(), timing);
    const std::string path = MakeFile(std::string(c.name) + ".pdf", "version one");
    Completion done;
    Standing standing;
    up->Upload(ctx_, path, server.Url(), "k", done.Callback(), standing.Ask());
    for (int n = 1; n <= 5; ++n) {
      // 10, 20, 40, 80 and 160 ms on the fake clock, after failures 1 to 5.
      const auto sleep = timing.backoffBase * (1 << (n - 1));
      ASSERT_TRUE(clock.fake.WaitForSleeper(clock.fake.Now() + sleep));
      // The rewrite falls into the last sleep, when all five attempts have sent version one, so
      // that the quarantine step is the first to meet the half-written file.
      if (n == 5) {
        WriteFile(path, "vers");
        clock.ahead = 0s;
      }
      clock.fake.Advance(sleep);
    }
    ASSERT_TRUE(clock.fake.WaitForDeadlineBefore(clock.fake.Now() + timing.quiet + 1ms));
    // The task is waiting now, and the unfinished version has not been copied.
    EXPECT_FALSE(fs::exists(q / (std::string(c.name) + ".pdf")));
    WriteFile(path, "version two, complete");
    // Decides the two cases. When woken, the task asks once more before its final record:
    // Superseded ends it there, while Current lets it copy the finished second version.
    if (c.newerTask) standing.now = TaskStanding::Superseded;
    clock.ahead = 1h;
    ASSERT_TRUE(clock.WakeWaiter(clock.fake.Now() + timing.quiet + 1ms));
    ASSERT_TRUE(done.WaitFor(1));

    EXPECT_EQ(Story(log.Records(), path), c.story);
    EXPECT_THAT(done.Outcomes(), ElementsAre(c.outcome));
    const fs::path copy = q / (std::string(c.name) + ".pdf");
    if (c.copy) {
      EXPECT_EQ(ReadFile(copy), *c.copy);
    } else {
      EXPECT_FALSE(fs::exists(copy));
    }
  }
}

}  // namespace
}  // namespace tolv::internal
