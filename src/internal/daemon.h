#pragma once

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

// The watch daemon: start-up checks, watching, the event loop and the graceful shutdown. Returns
// after the shutdown, or at once when the watcher fails. A start-up failure is logged and ends the
// process with status 1.
void RunDaemon();

}  // namespace tolv::internal
