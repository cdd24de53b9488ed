#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tolv::platform {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record: a key with a text or a signed 64-bit integer value. Attributes only
// refer to their text; they live for the duration of the logging call.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Attr(std::string_view k, I v)
      : key(k), value(static_cast<std::int64_t>(v)) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

// One record: its level, message and attributes, referred to for the duration of a logging call.
struct Record {
  Level level;
  std::string_view msg;
  std::initializer_list<Attr> attrs;
};

// The JSON-lines event log. Each accepted record is formatted in its own buffer without a lock and
// written to the descriptor with one write under the logger's mutex, so lines never interleave.
// Records below INFO are rejected before the time is read or anything is formatted.
class Logger {
 public:
  explicit Logger(int fd = 1) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }
  // Records that follow each other anyway (one task's outcome), written with a single write: each is
  // formatted and filtered as by Log.
  void Write(std::initializer_list<Record> records);

  static constexpr Level kMinLevel = Level::Info;

 private:
  int fd_;
  std::mutex mu_;
};

// Formatting pieces, exposed for tests.
namespace logfmt {
// RFC 3339 with the fraction's trailing zeros removed and "Z" for a zero offset.
void AppendTime(std::string& out, const std::timespec& ts, long utcOffsetSeconds);
void AppendJsonString(std::string& out, std::string_view s);
// One record, its line ended, appended to out.
void AppendRecord(std::string& out, const std::timespec& ts, long utcOffsetSeconds, Level level,
                  std::string_view msg, std::initializer_list<Attr> attrs);
std::string FormatRecord(const std::timespec& ts, long utcOffsetSeconds, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);
}  // namespace logfmt

}  // namespace tolv::platform
