/*
 * Checks the log's text and its output path. The formatting tests call logfmt directly with fixed
 * times and offsets and compare whole strings. The Logger tests write to real descriptors, a pipe
 * drained by a PipeCapture thread or a temporary file, and examine what arrived after the write
 * end is closed. The concurrency check is shared: it takes a descriptor and a function that closes
 * it and returns the content, so the same expectations apply to a pipe and to a file opened for
 * appending.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

// 2025-03-07T13:05:09Z.
constexpr std::time_t kSeconds = 1741352709;

std::string jsonString(std::string_view s) {
  std::string out;
  logfmt::AppendJsonString(out, s);
  return out;
}

std::string timeText(std::time_t seconds, long nanos, long offset) {
  std::string out;
  logfmt::AppendTime(out, std::timespec{seconds, nanos}, offset);
  return out;
}

// The newlines are dropped, and the last one adds no empty entry; a last line without a newline is
// accepted too.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything written to a pipe until its write end is closed, read on a thread of its own so that
// writers never block on a full pipe.
class PipeCapture {
 public:
  // The descriptors are set before the thread starts, because the thread reads from readFd_ at
  // once.
  PipeCapture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    reader_ = std::thread([this] {
      char buf[65536];
      // Ends at end of file, which comes only when every copy of the write end is closed.
      for (ssize_t n; (n = ::read(readFd_, buf, sizeof buf)) > 0;)
        data_.append(buf, static_cast<std::size_t>(n));
    });
  }
  // Also works after Finish: closeWriter does nothing the second time and the thread is no longer
  // joinable.
  ~PipeCapture() {
    closeWriter();
    if (reader_.joinable()) reader_.join();
    ::close(readFd_);
  }
  int fd() const { return writeFd_; }
  // Call it once, after the last write. The join comes before data_ is read, since until then the
  // reader thread may still append to it.
  std::string Finish() {
    closeWriter();
    reader_.join();
    return data_;
  }

 private:
  void closeWriter() {
    if (writeFd_ >= 0) ::close(writeFd_);
    // Marks the descriptor as closed, so a later call cannot close a number the system has given
    // out again.
    writeFd_ = -1;
  }
  int readFd_ = -1;
  int writeFd_ = -1;
  std::string data_;
  std::thread reader_;
};

// ---- JSON strings --------------------------------------------------------------------------------

TEST(LogFormat, JsonStringEscaping) {
  // The input is a std::string with its own length because one case holds a NUL byte, at which a
  // plain C string would end.
  struct Case {
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"back\\slash", R"(back\\slash)"},
      {"line\nfeed", R"(line\nfeed)"},
      {"carriage\rreturn", R"(carriage\rreturn)"},
      {"tab\there", R"(tab\there)"},
      {"\x01", R"(\u0001)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x08\x0c\x1f", R"(\u0008\u000c\u001f)"},  // no short forms besides \n \r \t
      {"<a href='x'>&amp;</a>", "<a href='x'>&amp;</a>"},
      {"\x7f", "\x7f"},
      {"/slash", "/slash"},
      {"\xff", R"(\ufffd)"},
      {"a\x80z", R"(a\ufffdz)"},
      {"\xc3", R"(\ufffd)"},              // truncated at the end
      {"\xe2\x82z", R"(\ufffd\ufffdz)"},  // truncated, one replacement per byte
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong "/"
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong, three bytes
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"(\u2028 \u2029)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"\xc2\x85\xc2\xa0", "\xc2\x85\xc2\xa0"},  // valid non-ASCII characters stay, even invisible ones
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), "\"" + c.out + "\"") << c.out;
}

TEST(LogFormat, JsonStringsOfValidTextReadBackUnchanged) {
  for (const std::string s : {"say \"hi\"\\ \n\r\t\x01\x7f", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", ""})
    EXPECT_EQ(nlohmann::json::parse(jsonString(s)).get<std::string>(), s);
  // Invalid bytes do not survive: ff and the c3 that z fails to complete each read back as U+FFFD,
  // which is ef bf bd in UTF-8.
  EXPECT_EQ(nlohmann::json::parse(jsonString("a\xff\xc3z")).get<std::string>(), "a\xef\xbf\xbd\xef\xbf\xbdz");
}

// ---- time ------------------------------------------------------------------------------------

TEST(LogFormat, TimeIsRfc3339InTheGivenOffsetWithoutTrailingZeros) {
  struct Case {
    long nanos;
    long offset;
    const char* text;
  };
  const Case cases[] = {
      {812340000, 3600, "2025-03-07T14:05:09.81234+01:00"},
      {0, 3600, "2025-03-07T14:05:09+01:00"},
      {0, 0, "2025-03-07T13:05:09Z"},
      {500000000, 0, "2025-03-07T13:05:09.5Z"},
      {1, 0, "2025-03-07T13:05:09.000000001Z"},
      {999999999, 0, "2025-03-07T13:05:09.999999999Z"},
      {5000000, 0, "2025-03-07T13:05:09.005Z"},
      {120000, -5 * 3600, "2025-03-07T08:05:09.00012-05:00"},
      {0, -(3 * 3600 + 30 * 60), "2025-03-07T09:35:09-03:30"},
      {0, 5 * 3600 + 45 * 60, "2025-03-07T18:50:09+05:45"},
      {0, 14 * 3600, "2025-03-08T03:05:09+14:00"},  // the date follows the zone
      {0, -11 * 3600, "2025-03-07T02:05:09-11:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(timeText(kSeconds, c.nanos, c.offset), c.text) << c.text;
  EXPECT_EQ(timeText(0, 0, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timeText(951782400, 0, 0), "2000-02-29T00:00:00Z");
}

// ---- records ---------------------------------------------------------------------------------

TEST(LogFormat, RecordLayout) {
  const std::timespec ts{kSeconds, 812340000};
  const std::string t = R"({"time":"2025-03-07T14:05:09.81234+01:00",)";
  EXPECT_EQ(logfmt::FormatRecord(ts, 3600, Level::Info, "Starting tolv-connect daemon", {}),
            t + R"("level":"INFO","msg":"Starting tolv-connect daemon"})" + "\n");

  // A std::string, a literal and an integer use different Attr constructors; the text forms are
  // quoted and the integer is written bare.
  const std::string path = "/data/pdf/report \"1\".pdf";
  EXPECT_EQ(
      logfmt::FormatRecord(ts, 3600, Level::Warn, "Upload attempt failed",
                           {{"file", path}, {"attempt", 1}, {"error", "HTTP 503: busy"}}),
      t + R"("level":"WARN","msg":"Upload attempt failed","file":"/data/pdf/report \"1\".pdf","attempt":1,)" +
          R"("error":"HTTP 503: busy"})" + "\n");

  // The text 200 and the number 200 must stay distinguishable, the extremes of int64 must fit the
  // digit buffer, and keys are escaped like values.
  EXPECT_EQ(logfmt::FormatRecord(ts, 3600, Level::Error, "m",
                                 {{"status", "200"},
                                  {"http_status", 200},
                                  {"empty", ""},
                                  {"neg", -42},
                                  {"min", std::numeric_limits<std::int64_t>::min()},
                                  {"max", std::numeric_limits<std::int64_t>::max()},
                                  {"k\"ey\n", std::string("v\tv")}}),
            t + R"("level":"ERROR","msg":"m","status":"200","http_status":200,"empty":"","neg":-42,)" +
                R"("min":-9223372036854775808,"max":9223372036854775807,"k\"ey\n":"v\tv"})" + "\n");
}

// ---- the logger ------------------------------------------------------------------------------

TEST(Logger, DebugRecordsProduceNoOutput) {
  PipeCapture pipe;
  {
    Logger log(pipe.fd());
    log.Debug("hidden", {{"a", 1}});
    log.Log(Level::Debug, "hidden too");
  }
  EXPECT_EQ(pipe.Finish(), "");
}

// Runs fn with the process's local time zone set to tz and restores the previous zone afterwards.
template <typename Fn>
void withTimeZone(const char* tz, Fn fn) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may replace the text that old points to.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  // tzset has run by now: localtime_r is not required to look at a changed TZ by itself.
  fn();
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Logger, EachRecordIsOneLineWithTheLevelAndTheCurrentLocalTime) {
  PipeCapture pipe;
  std::time_t before = 0, after = 0;
  // In a POSIX TZ value the sign counts west of UTC, so -5:30 here means five and a half hours
  // ahead, the +05:30 expected below.
  withTimeZone("<+0530>-5:30", [&] {
    Logger log(pipe.fd());
    // The logger's clock: time() reads a coarser one, which can still show the last second after
    // the record has the next.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    before = now();
    log.Info("Starting tolv-connect daemon");
    // Records written together still come out one per line, and a DEBUG one among them is dropped.
    log.Write({{Level::Warn, "Upload attempt failed", {{"file", "/x.pdf"}, {"attempt", 2}}},
               {Level::Debug, "hidden", {}},
               {Level::Error, "Upload failed", {{"file", "/x.pdf"}}}});
    after = now();
  });
  const std::vector<std::string> lines = splitLines(pipe.Finish());
  // Must hold before the loop, which indexes the three entries of rest by line number.
  ASSERT_EQ(lines.size(), 3U);
  // The fraction may be missing, but when present it must end in a digit other than zero. The
  // first group leaves out the offset.
  const std::regex timeRe(R"(^\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?)\+05:30",)");
  const char* rest[] = {
      R"("level":"INFO","msg":"Starting tolv-connect daemon"})",
      R"("level":"WARN","msg":"Upload attempt failed","file":"/x.pdf","attempt":2})",
      R"("level":"ERROR","msg":"Upload failed","file":"/x.pdf"})",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, timeRe)) << lines[i];
    EXPECT_EQ(m.suffix().str(), rest[i]);
    std::tm tm{};
    // Parsing stops after the seconds; a fraction left over is no error, as strptime returns a
    // pointer to it.
    ASSERT_NE(::strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    // timegm reads the local fields as if they were UTC, so the 19800 seconds of the zone are
    // taken off to get the real instant.
    const std::time_t logged = ::timegm(&tm) - (5 * 3600 + 30 * 60);
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
  }
}

TEST(Logger, AFailedWriteIsIgnored) {
  testing::TempDir dir;
  const std::string path = (dir / "read-only").string();
  testing::WriteFile(path, "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Logger log(fd);
  log.Info("lost", {{"a", 1}});  // EBADF for writing: the record is dropped, the caller goes on
  Logger closed(-1);
  closed.Error("lost too");
  ::close(fd);
  EXPECT_EQ(testing::ReadFile(path), "");
}

// Many threads log at once, with records of very different lengths; every line must come out whole,
// valid, and exactly once.
void checkConcurrentWriters(int fd, const std::function<std::string()>& finish) {
  constexpr int kThreads = 16;
  // Must be even: odd threads write two records a turn and would otherwise overshoot the count.
  constexpr int kRecords = 200;
  {
    Logger log(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Every tenth record is larger than a pipe writes atomically.
          const std::size_t length = i % 10 == 0 ? 5000 + static_cast<std::size_t>(t) * 50
                                                 : static_cast<std::size_t>(t * 7 + i) % 200;
          // Each thread pads with its own letter, a to p, so bytes from another thread's padding
          // show up in the line.
          const std::string padding(length, static_cast<char>('a' + t));
          if (t % 2 == 0) {
            log.Info("Upload finished", {{"thread", t}, {"seq", i}, {"padding", padding}, {"quote", "\"\n"}});
            continue;
          }
          // Odd threads write their records in pairs.
          log.Write({{Level::Info,
                      "Upload finished",
                      {{"thread", t}, {"seq", i}, {"padding", padding}, {"quote", "\"\n"}}},
                     {Level::Info,
                      "Upload finished",
                      {{"thread", t}, {"seq", i + 1}, {"padding", padding}, {"quote", "\"\n"}}}});
          // The pair used i and i + 1; with the loop's own step the next turn starts at i + 2.
          ++i;
        }
      });
    }
    // All threads must end before log goes out of scope, as they hold a reference to it.
    for (std::thread& th : threads) th.join();
  }
  const std::string data = finish();
  // splitLines would hide a missing final newline.
  ASSERT_TRUE(data.ends_with("\n"));
  const std::vector<std::string> lines = splitLines(data);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::vector<int> nextSeq(kThreads, 0);
  for (const std::string& line : lines) {
    // The false turns exceptions off: a damaged line gives a discarded value, and the test can
    // print its start.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line.substr(0, 200);
    const int t = record["thread"].get<int>();
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(record["seq"].get<int>(), nextSeq[static_cast<std::size_t>(t)]++);  // each thread's order kept
    EXPECT_EQ(record["msg"], "Upload finished");
    EXPECT_EQ(record["quote"], "\"\n");
    const std::string padding = record["padding"].get<std::string>();
    EXPECT_EQ(padding.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
  }
  // With the order check above, this shows that no thread lost or repeated a record.
  for (int seq : nextSeq) EXPECT_EQ(seq, kRecords);
}

TEST(Logger, ConcurrentWritersOnAPipeNeverInterleave) {
  PipeCapture pipe;
  checkConcurrentWriters(pipe.fd(), [&] { return pipe.Finish(); });
}

TEST(Logger, ConcurrentWritersOnAFileNeverInterleave) {
  testing::TempDir dir;
  const std::string path = (dir / "log").string();
  // O_APPEND puts each write at the current end of the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  checkConcurrentWriters(fd, [&] {
    ::close(fd);
    return testing::ReadFile(path);
  });
}

}  // namespace
}  // namespace tolv::platform
