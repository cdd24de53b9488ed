/*
 * Gives a test a logger that writes to a file in a temporary directory of its own, and reads that
 * file back as text or as one parsed JSON object per line.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/temp_dir.h"

namespace tolv::testing {

// An event log written to a file, and its records read back.
class LogFile {
 public:
  LogFile()
      : fd_(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)), log_(fd_) {}
  ~LogFile() { ::close(fd_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  platform::Logger& logger() { return log_; }

  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(ReadFile(dir_ / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
  std::string Text() const { return ReadFile(dir_ / "log"); }

 private:
  // Declared first, so it exists before the log is opened in it and goes last.
  TempDir dir_;
  int fd_;
  platform::Logger log_;
};

}  // namespace tolv::testing
