/*
 * Turns log calls into JSON lines and writes them to a descriptor. Log is a Write of one record;
 * Write drops records below the minimum level, stamps and formats the others into a buffer owned
 * by the calling thread, and takes the mutex only for the output. The functions in logfmt append
 * to a string and read neither the clock nor the time zone, so a given input gives one fixed text.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/json_string.h"

namespace tolv::platform {

namespace {

// The most room a thread keeps for its next records.
constexpr std::size_t kKeptLineBytes = 4096;

}  // namespace

namespace logfmt {

namespace {

// Pads on the left with zeros up to width and never cuts: 5 with width 3 gives 005. Padded values
// must not be negative, as the zeros would go before the sign.
void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void AppendTime(std::string& out, const std::timespec& ts, long utcOffsetSeconds) {
  // Shifting the seconds first lets gmtime_r yield local fields without consulting the process's
  // time zone.
  const std::time_t local = ts.tv_sec + utcOffsetSeconds;
  std::tm tm{};
  gmtime_r(&local, &tm);
  appendDigits(out, tm.tm_year + 1900L, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1L, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  if (ts.tv_nsec != 0) {
    long frac = ts.tv_nsec;
    int digits = 9;
    // Ends because frac is not zero here. For 5000000 ns six zeros go, leaving 5 with three
    // digits, written as .005.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    appendDigits(out, frac, digits);
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
    return;
  }
  // Works on the magnitude so that the sign is written once: -12600 s is 210 minutes, hence
  // -03:30.
  const long minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
  out += utcOffsetSeconds < 0 ? '-' : '+';
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
}

void AppendJsonString(std::string& out, std::string_view s) {
  platform::AppendJsonString(out, s, kLogEscaping);
}

void AppendRecord(std::string& out, const std::timespec& ts, long utcOffsetSeconds, Level level,
                  std::string_view msg, std::initializer_list<Attr> attrs) {
  out += "{\"time\":\"";
  AppendTime(out, ts, utcOffsetSeconds);
  out += "\",\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":";
  AppendJsonString(out, msg);
  for (const Attr& a : attrs) {
    out += ',';
    AppendJsonString(out, a.key);
    out += ':';
    if (const auto* text = std::get_if<std::string_view>(&a.value)) {
      AppendJsonString(out, *text);
    } else {
      char buf[24];
      // The longest value, the int64 minimum, takes 20 characters and fits.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(a.value));
      out.append(buf, end);
    }
  }
  out += "}\n";
}

std::string FormatRecord(const std::timespec& ts, long utcOffsetSeconds, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  AppendRecord(line, ts, utcOffsetSeconds, level, msg, attrs);
  return line;
}

}  // namespace logfmt

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Write({{level, msg, attrs}});
}

void Logger::Write(std::initializer_list<Record> records) {
  // Each thread formats into its own buffer, kept from record to record: a busy thread logs
  // without allocating.
  thread_local std::string lines;
  lines.clear();
  for (const Record& r : records) {
    if (static_cast<int>(r.level) < static_cast<int>(kMinLevel)) continue;
    std::timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    logfmt::AppendRecord(lines, ts, tm.tm_gmtoff, r.level, r.msg, r.attrs);
  }
  if (!lines.empty()) {
    // Held until the loop ends, so the rest of a partial write stays next to its start.
    std::lock_guard lock(mu_);
    std::size_t done = 0;
    while (done < lines.size()) {
      const ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a failed write loses the records; logging never fails its caller
      done += static_cast<std::size_t>(n);
    }
  }
  // A buffer grown by an exceptional record is not kept.
  if (lines.capacity() > kKeptLineBytes) lines = std::string();
}

}  // namespace tolv::platform
