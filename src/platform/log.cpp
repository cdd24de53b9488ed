#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/json_string.h"

namespace tolv::platform {

namespace logfmt {

namespace {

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
  const long minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
  out += utcOffsetSeconds < 0 ? '-' : '+';
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
}

void AppendJsonString(std::string& out, std::string_view s) {
  platform::AppendJsonString(out, s, kLogEscaping);
}

std::string FormatRecord(const std::timespec& ts, long utcOffsetSeconds, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(128 + msg.size());
  line += "{\"time\":\"";
  AppendTime(line, ts, utcOffsetSeconds);
  line += "\",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  AppendJsonString(line, msg);
  for (const Attr& a : attrs) {
    line += ',';
    AppendJsonString(line, a.key);
    line += ':';
    if (const auto* text = std::get_if<std::string_view>(&a.value)) {
      AppendJsonString(line, *text);
    } else {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(a.value));
      line.append(buf, end);
    }
  }
  line += "}\n";
  return line;
}

}  // namespace logfmt

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Write({{level, msg, attrs}});
}

void Logger::Write(std::initializer_list<Record> records) {
  std::string lines;
  for (const Record& r : records) {
    if (static_cast<int>(r.level) < static_cast<int>(kMinLevel)) continue;
    std::timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    lines += logfmt::FormatRecord(ts, tm.tm_gmtoff, r.level, r.msg, r.attrs);
  }
  if (lines.empty()) return;

  std::lock_guard lock(mu_);
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the records; logging never fails its caller
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tolv::platform
