// Operator health end to end: the daemon's notifications to a service manager (a datagram socket the
// test binds and names in NOTIFY_SOCKET, as systemd does) and its metrics file, read by the real
// Prometheus text parser and scraped once through the real node exporter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/build_info.h"
#include "platform/fd.h"
#include "support/daemon_records.h"
#include "support/loopback_listener.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/upload_receiver.h"

namespace tolv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr auto kLong = 60s;  // generous: the suite also runs under sanitizers and emulation

// Debian's own interpreter, where python3-prometheus-client lives (a python3 earlier in PATH may
// not have it).
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

// Reads a metrics file with prometheus_client's own parser and prints every sample as JSON:
// {"families": {name: type}, "samples": [[name, {labels}, value], ...]}. A file the parser rejects
// ends it with an error.
constexpr char kParse[] = R"py(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
families, samples = {}, []
for f in text_string_to_metric_families(text):
    families[f.name] = f.type
    for s in f.samples:
        samples.append([s.name, s.labels, s.value])
print(json.dumps({"families": families, "samples": samples}))
)py";

struct Metrics {
  std::map<std::string, std::string> types;  // by family name, as the parser names it
  std::map<std::string, double> values;      // by sample: name{label="value",...}, labels by name

  double at(const std::string& sample) const {
    auto it = values.find(sample);
    if (it == values.end()) throw std::runtime_error("no sample " + sample);
    return it->second;
  }
};

Metrics ParseMetrics(const fs::path& file) {
  const ProcessResult r = RunProcess({kPython, "-c", kParse, file.string()});
  if (r.exitCode != 0) throw std::runtime_error("the parser refused " + file.string() + ": " + r.err);
  const json parsed = json::parse(r.out);
  Metrics m;
  for (const auto& [name, type] : parsed["families"].items()) m.types[name] = type;
  for (const auto& s : parsed["samples"]) {
    std::string key = s[0];
    std::string labels;
    for (const auto& [k, v] : s[1].items())
      labels += (labels.empty() ? "" : ",") + k + "=\"" + std::string(v) + "\"";
    if (!labels.empty()) key += "{" + labels + "}";
    m.values[key] = s[2];
  }
  return m;
}

double Seconds(const std::timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Health : public ::testing::Test {
 protected:
  Health() {
    fs::create_directories(root / "etc");
    json cfg = {{"api_key", "health-key"},
                {"api_url", receiver.BaseUrl()},
                {"pdf_dir", pdfDir},
                {"json_dir", jsonDir},
                {"quarantine_dir", (root / "quarantine").string()}};
    WriteFile(root / "etc/xb-operation-tolv-connect.json", cfg.dump(2));
  }

  void Start(std::map<std::string, std::string> env = {}) {
    RunOptions opts;
    opts.cwd = root.str();
    opts.env = std::move(env);
    opts.unsetEnv = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    for (const auto& [k, v] : opts.env) std::erase(opts.unsetEnv, k);
    daemon = std::make_unique<Child>(std::vector<std::string>{TOLV_TEST_BINARY, "daemon"}, opts);
    ASSERT_TRUE(daemon->WaitForOutContaining("File watcher started", kLong))
        << daemon->Out() << daemon->Err();
  }

  std::map<std::string, std::string> Notifying() { return {{"NOTIFY_SOCKET", notify.Path()}}; }

  bool WaitForRecord(const std::string& msg) {
    return daemon->WaitForOut([&](const std::string& out) { return IndexOf(Records(out), msg) >= 0; }, kLong);
  }

  std::vector<json> Stop() {
    daemon->Signal(SIGTERM);
    auto r = daemon->Wait(kLong);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    return Records(r->out);
  }

  // The status lines received so far, in order.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& n : notify.Received())
      if (std::string s = n.Value("STATUS"); !s.empty()) out.push_back(s);
    return out;
  }

  // Waits until the latest status line satisfies pred.
  bool WaitForStatus(const std::function<bool(const std::string&)>& pred) {
    return notify.WaitFor(
        [&](const std::vector<Notification>& all) {
          for (auto n = all.rbegin(); n != all.rend(); ++n)
            if (const std::string s = n->Value("STATUS"); !s.empty()) return pred(s);
          return false;
        },
        kLong);
  }

  // Waits until the metrics file, as the parser reads it, satisfies pred: looked at now and after each
  // time the daemon puts a new one in place (it rewrites it at most every 5 s).
  bool WaitForMetrics(const std::function<bool(const Metrics&)>& pred, Metrics* last = nullptr) {
    const platform::file::Fd events(::inotify_init1(IN_CLOEXEC));
    EXPECT_GE(events.get(), 0);
    EXPECT_GE(::inotify_add_watch(events.get(), metricsDir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    for (;;) {
      if (fs::exists(metricsFile)) {
        Metrics m = ParseMetrics(metricsFile);
        if (pred(m)) {
          if (last != nullptr) *last = std::move(m);
          return true;
        }
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{events.get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      if (::read(events.get(), buf, sizeof buf) < 0) return false;
    }
  }

  TempDir root;
  std::string pdfDir = (root / "in/pdf").string();
  std::string jsonDir = (root / "in/json").string();
  fs::path metricsDir = root / "var/lib/prometheus/node-exporter";
  fs::path metricsFile = metricsDir / "tolv-connect.prom";
  UploadReceiver receiver;
  NotifySocket notify{(root / "notify.sock").string()};
  std::unique_ptr<Child> daemon;
};

TEST_F(Health, AnOutageAndItsEndShowInTheStatusLineAndTheMetricsAndTheLastDeliveryOutlivesARestart) {
  fs::create_directories(metricsDir);
  receiver.AnswerWith(503);
  const double started = NowSeconds();
  Start(Notifying());

  ASSERT_TRUE(notify.WaitFor([](const auto& all) { return !all.empty(); }, kLong));
  EXPECT_EQ(notify.Received().at(0).text,
            "READY=1\nSTATUS=Watching: 0 owed; 0 delivered, 0 quarantined, 0 failed since start; "
            "last delivery never");

  // The API refuses: the file stays owed, and the status says since when.
  const double written = NowSeconds();
  WriteFile(pdfDir + "/report.pdf", "%PDF-1.7");
  ASSERT_TRUE(
      WaitForStatus([](const std::string& s) { return s.starts_with("Watching: 1 owed, oldest since "); }));
  ASSERT_TRUE(WaitForRecord("Upload attempt failed"));
  receiver.AnswerWith(200);
  ASSERT_TRUE(
      WaitForStatus([](const std::string& s) { return s.starts_with("Watching: 0 owed; 1 delivered"); }));

  const auto statuses = Statuses();
  std::string owing, delivered;
  for (const auto& s : statuses) {
    if (owing.empty() && s.starts_with("Watching: 1 owed")) owing = s;
    if (s.starts_with("Watching: 0 owed; 1 delivered")) delivered = s;
  }
  const std::string since = owing.substr(owing.find("since ") + 6, 20);
  EXPECT_EQ(owing, "Watching: 1 owed, oldest since " + since +
                       "; 0 delivered, 0 quarantined, 0 failed since start; last delivery never");
  // Owed since the file was seen: after it was written, to the second.
  EXPECT_GE(ParseRfc3339(since), std::floor(written) - 1);
  EXPECT_LE(ParseRfc3339(since), NowSeconds());
  const std::string last = delivered.substr(delivered.rfind(' ') + 1);
  EXPECT_EQ(delivered,
            "Watching: 0 owed; 1 delivered, 0 quarantined, 0 failed since start; last delivery " + last);
  EXPECT_GE(ParseRfc3339(last), ParseRfc3339(since));
  // Each status line is sent once, when it changes.
  for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_NE(statuses[i], statuses[i - 1]);

  Metrics m;
  ASSERT_TRUE(WaitForMetrics(
      [](const Metrics& x) { return x.at("tolv_connect_files_total{outcome=\"delivered\"}") == 1; }, &m));
  EXPECT_EQ(m.types, (std::map<std::string, std::string>{
                         {"tolv_connect_owed_files", "gauge"},
                         {"tolv_connect_oldest_owed_timestamp_seconds", "gauge"},
                         {"tolv_connect_files", "counter"},
                         {"tolv_connect_failed_attempts", "counter"},
                         {"tolv_connect_last_delivery_timestamp_seconds", "gauge"},
                         {"tolv_connect_directory_watched", "gauge"},
                         {"tolv_connect_start_time_seconds", "gauge"},
                         {"tolv_connect_build_info", "gauge"},
                     }));
  EXPECT_EQ(m.at("tolv_connect_owed_files"), 0);
  EXPECT_EQ(m.at("tolv_connect_oldest_owed_timestamp_seconds"), 0);
  EXPECT_EQ(m.at("tolv_connect_files_total{outcome=\"quarantined\"}"), 0);
  EXPECT_EQ(m.at("tolv_connect_files_total{outcome=\"failed\"}"), 0);
  EXPECT_EQ(m.at("tolv_connect_last_delivery_timestamp_seconds"), ParseRfc3339(last));
  EXPECT_EQ(m.at("tolv_connect_directory_watched{dir=\"pdf\"}"), 1);
  EXPECT_EQ(m.at("tolv_connect_directory_watched{dir=\"json\"}"), 1);
  EXPECT_GE(m.at("tolv_connect_start_time_seconds"), std::floor(started));
  EXPECT_LE(m.at("tolv_connect_start_time_seconds"), written);
  EXPECT_EQ(m.at("tolv_connect_build_info{arch=\"" + std::string(platform::build::kArch) + "\",version=\"" +
                 std::string(platform::build::kVersion) + "\"}"),
            1);
  struct stat st {};
  ASSERT_EQ(::stat(metricsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Settled and shown: only the write at exit brings the file back.
  fs::remove(metricsFile);
  const auto records = Stop();
  const long failedAttempts = static_cast<long>(WithMsg(records, "Upload attempt failed").size());
  ASSERT_GE(failedAttempts, 1);
  // STOPPING=1 went out when the signal was taken, before the wait for uploads and its last record.
  const auto received = notify.Received();
  const auto stopping =
      std::find_if(received.begin(), received.end(), [](const auto& n) { return n.Has("STOPPING=1"); });
  ASSERT_NE(stopping, received.end());
  const long finished = IndexOf(records, "All uploads finished. Exiting.");
  ASSERT_GE(finished, 0);
  // Only the kernel's time tells it: under qemu-user the reader's own comes after the send.
  if (stopping->kernelTime) {
    EXPECT_LT(Seconds(stopping->queued), ParseRfc3339(records[finished]["time"]));
  }
  // Written once more at exit, and nothing else left in the collector's directory.
  ASSERT_TRUE(fs::exists(metricsFile));
  m = ParseMetrics(metricsFile);
  EXPECT_EQ(m.at("tolv_connect_failed_attempts_total"), failedAttempts);
  EXPECT_EQ(m.at("tolv_connect_files_total{outcome=\"delivered\"}"), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(metricsDir)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("tolv-connect.prom"));

  // The next start already knows when the last delivery was; the counts start again.
  NotifySocket again{(root / "again.sock").string()};
  Start({{"NOTIFY_SOCKET", again.Path()}});
  ASSERT_TRUE(again.WaitFor([](const auto& all) { return !all.empty(); }, kLong));
  EXPECT_EQ(
      again.Received().at(0).text,
      "READY=1\nSTATUS=Watching: 0 owed; 0 delivered, 0 quarantined, 0 failed since start; last delivery " +
          last);
  ASSERT_TRUE(
      WaitForMetrics([](const Metrics& x) { return x.at("tolv_connect_failed_attempts_total") == 0; }, &m));
  EXPECT_EQ(m.at("tolv_connect_last_delivery_timestamp_seconds"), ParseRfc3339(last));
  EXPECT_EQ(m.at("tolv_connect_files_total{outcome=\"delivered\"}"), 0);
  Stop();
}

TEST_F(Health, AWatchedDirectoryThatIsGoneShowsInTheStatusLineAndTheMetrics) {
  fs::create_directories(metricsDir);
  Start(Notifying());
  fs::remove_all(jsonDir);
  ASSERT_TRUE(WaitForStatus([&](const std::string& s) { return s.starts_with("Waiting for "); }));
  EXPECT_EQ(Statuses().back(),
            "Waiting for " + jsonDir +
                ": 0 owed; 0 delivered, 0 quarantined, 0 failed since start; last delivery never");
  ASSERT_TRUE(WaitForMetrics(
      [](const Metrics& x) { return x.at("tolv_connect_directory_watched{dir=\"json\"}") == 0; }));
  EXPECT_EQ(ParseMetrics(metricsFile).at("tolv_connect_directory_watched{dir=\"pdf\"}"), 1);

  fs::create_directories(jsonDir);
  ASSERT_TRUE(WaitForStatus([&](const std::string& s) { return s.starts_with("Watching: "); }));
  const auto statuses = Statuses();
  EXPECT_THAT(statuses.back(), StartsWith("Watching: 0 owed;"));
  ASSERT_TRUE(WaitForMetrics(
      [](const Metrics& x) { return x.at("tolv_connect_directory_watched{dir=\"json\"}") == 1; }));
  Stop();
}

TEST_F(Health, WatchdogPingsComeWellWithinTheTimeOutTheManagerAsksFor) {
  // A time-out of 2 s: pings are due every second at the latest.
  Start({{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "2000000"}});
  ASSERT_TRUE(notify.WaitFor(
      [](const std::vector<Notification>& all) {
        return std::count_if(all.begin(), all.end(), [](const auto& n) { return n.Has("WATCHDOG=1"); }) >= 4;
      },
      kLong));
  const double stopAt = NowSeconds();
  Stop();

  const auto received = notify.Received();
  ASSERT_TRUE(received.front().Has("READY=1"));
  std::vector<double> pings = {Seconds(received.front().queued)};
  for (const auto& n : received)
    if (n.Has("WATCHDOG=1") && Seconds(n.queued) < stopAt) pings.push_back(Seconds(n.queued));
  ASSERT_GE(pings.size(), 5u);
  // The manager ends a process whose pings are further apart than the time-out.
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 2.0) << i;
}

TEST_F(Health, ASocketInTheAbstractNamespaceIsHeardAndOneThatIsNotThereCostsNothing) {
  const std::string abstract = "@tolv-e2e-notify-" + std::to_string(::getpid());
  const struct {
    std::string name;
    bool bound;
  } cases[] = {{abstract, true}, {(root / "gone.sock").string(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NotifySocket> manager;
    if (c.bound) manager = std::make_unique<NotifySocket>(c.name);
    Start({{"NOTIFY_SOCKET", c.name}, {"WATCHDOG_USEC", "2000000"}});
    WriteFile(pdfDir + "/" + (c.bound ? "heard" : "unheard") + ".pdf", "x");
    ASSERT_TRUE(WaitForRecord("Upload finished"));
    if (manager) {
      ASSERT_TRUE(manager->WaitFor(
          [](const std::vector<Notification>& all) {
            return std::count_if(all.begin(), all.end(), [](const auto& n) { return n.Has("WATCHDOG=1"); }) >=
                   2;
          },
          kLong));
      EXPECT_TRUE(manager->Received().front().Has("READY=1"));
    }
    const auto records = Stop();
    for (const auto& r : records) EXPECT_NE(r["level"], "ERROR") << r.dump();
    if (manager) {
      const auto received = manager->ReceivedUntilNow();
      EXPECT_TRUE(
          std::any_of(received.begin(), received.end(), [](const auto& n) { return n.Has("STOPPING=1"); }));
    }
  }
}

TEST_F(Health, WithoutAServiceManagerOrACollectorDirectoryNothingIsSentOrWritten) {
  Start();  // NOTIFY_SOCKET unset, no var/lib/prometheus
  WriteFile(pdfDir + "/a.pdf", "x");
  ASSERT_TRUE(WaitForRecord("Upload finished"));
  Stop();
  EXPECT_TRUE(notify.Received().empty());
  EXPECT_FALSE(fs::exists(root / "var/lib/prometheus"));
}

TEST_F(Health, TheNodeExporterServesTheMetricsFileWithoutAScrapeError) {
  fs::create_directories(metricsDir);
  Start();
  ASSERT_TRUE(WaitForMetrics([](const Metrics&) { return true; }));

  int port;
  {
    LoopbackListener free("port finder");
    port = std::stoi(free.Url().substr(free.Url().rfind(':') + 1));
  }
  // The exporter logs on standard error; joined to its output, its "Listening on" record is the
  // moment it takes requests.
  Child exporter({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", kNodeExporter,
                  "--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
                  "--collector.textfile", "--collector.textfile.directory=" + metricsDir.string()});
  ASSERT_TRUE(exporter.WaitForOutContaining("Listening on", kLong)) << exporter.Out();
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Get("/metrics");
  ASSERT_TRUE(res && res->status == 200) << exporter.Out();
  const std::string& body = res->body;
  EXPECT_THAT(body, HasSubstr("\nnode_textfile_scrape_error 0\n"));
  EXPECT_THAT(body, HasSubstr("\ntolv_connect_owed_files 0\n"));
  EXPECT_THAT(body, HasSubstr("\ntolv_connect_directory_watched{dir=\"pdf\"} 1\n"));
  Stop();
}

}  // namespace
}  // namespace tolv::testing
