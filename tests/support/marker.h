#pragma once

// A marker file for end-to-end tests of the daemon: once its debounce timer has fired, every upload
// that the daemon's earlier events lead to has begun. Tests wait for it, and for those uploads to
// end, instead of sleeping to leave room for an upload that must not happen.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tolv::testing {

// As the daemon routes: a ".pdf" directly in the PDF directory, a ".json" in the JSON directory.
inline bool RoutedAs(std::string_view file, std::string_view pdfDir, std::string_view jsonDir) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view dir = file.substr(0, slash);
  return (dir == pdfDir && file.ends_with(".pdf")) || (dir == jsonDir && file.ends_with(".json"));
}

// Written into a watched directory under a name that is never uploaded (".txt"). Debounce timers
// fire in the order of their deadlines and all have the same delay, so once the marker's timer has
// fired, so has every timer started or restarted before the marker was written, and each upload
// task that those started has begun.
class Marker {
 public:
  explicit Marker(const std::string& watchedDir)
      : path_(watchedDir + "/marker-" + std::to_string(++count_) + ".txt") {
    WriteFile(path_, "marker");
  }

  const std::string& path() const { return path_; }

  // Waits until the daemon's debouncer has fired for the marker.
  bool WaitUntilPassed(Child& daemon, std::chrono::milliseconds timeout) const {
    return daemon.WaitForOutContaining(std::string(kTriggered) + path_ + "\"}", timeout);
  }

  // Waits until the marker has passed and every upload task begun so far has been delivered: one
  // "Upload finished" for each time the debouncer fired for a file that routed says is uploaded.
  // A task still running then (one that must not have been started, or that failed) is not waited
  // for; at the daemon's exit it ends with "Upload cancelled".
  bool WaitUntilSettled(Child& daemon, const std::function<bool(std::string_view file)>& routed,
                        std::chrono::milliseconds timeout) const {
    std::size_t scanned = 0;
    std::size_t fired = 0;
    std::size_t finished = 0;
    bool passed = false;
    return daemon.WaitForOut(
        [&](const std::string& out) {
          for (std::size_t nl; (nl = out.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
            const std::string_view line(out.data() + scanned, nl - scanned);
            if (line.find(R"("msg":"Upload finished")") != std::string_view::npos) ++finished;
            const std::size_t at = line.find(kTriggered);
            if (at == std::string_view::npos) continue;
            const std::string_view rest = line.substr(at + kTriggered.size());
            const std::string_view file = rest.substr(0, rest.find('"'));
            if (file == path_) {
              passed = true;
            } else if (routed(file)) {
              ++fired;
            }
          }
          return passed && finished >= fired;
        },
        timeout);
  }

 private:
  static constexpr std::string_view kTriggered = R"("msg":"Debouncer: event triggered","file":")";
  static inline std::atomic<int> count_{0};
  std::string path_;
};

}  // namespace tolv::testing
