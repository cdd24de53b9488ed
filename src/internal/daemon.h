#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/validate.h"

namespace tolv::internal {

// The upload address of a settled file, or routed == false (and an empty url) when the file is not
// one to send: only a ".pdf" directly in the PDF directory and a ".json" directly in the JSON
// directory are routed, both to the API base followed by "/api". Works on the path text alone.
struct TargetURL {
  std::string url;
  bool routed = false;
};
TargetURL resolveTargetURL(std::string_view filePath, const Config& cfg);

// resolveTargetURL for one configuration, its directories cleaned and its address made once: the
// daemon asks for every event and every settled file.
class TargetRouter {
 public:
  explicit TargetRouter(const Config& cfg);
  TargetURL Resolve(std::string_view filePath) const;
  bool Routed(std::string_view filePath) const;

 private:
  std::array<std::string, 2> dirs_;  // the PDF and the JSON directory, cleaned
  std::string url_;
};

// The watch daemon: start-up checks, watching, the event loop and the graceful shutdown. Returns
// after the shutdown, or at once when the watcher fails. A start-up failure is logged and ends the
// process with status 1.
void RunDaemon();

}  // namespace tolv::internal
