#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace tolv::platform {

// What happened to a watched entry. The values are fixed: the debouncer tests them as flags.
enum class Op : std::uint32_t {
  Create = 1,  // created in the directory or moved into it
  Write = 2,   // content modified
  Remove = 4,  // deleted (or the watched directory itself deleted)
  Rename = 8,  // moved out or renamed (or the watched directory itself moved)
  Chmod = 16,  // mode, owner, times or link count changed
};

// A set of operations.
class Ops {
 public:
  constexpr Ops() = default;
  constexpr explicit Ops(std::uint32_t bits) : bits_(bits) {}
  constexpr Ops(Op op) : bits_(static_cast<std::uint32_t>(op)) {}  // NOLINT: a single op is a set

  constexpr bool Has(Op op) const { return (bits_ & static_cast<std::uint32_t>(op)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr std::uint32_t Bits() const { return bits_; }
  constexpr bool operator==(const Ops&) const = default;

  // "CREATE|WRITE": the members in the fixed order CREATE, REMOVE, WRITE, RENAME, CHMOD; "[no events]"
  // for the empty set.
  std::string String() const;

 private:
  std::uint32_t bits_ = 0;
};

constexpr Ops operator|(Ops a, Ops b) {
  return Ops(a.Bits() | b.Bits());
}
constexpr Ops operator|(Op a, Op b) {
  return Ops(a) | Ops(b);
}

struct WatchEvent {
  // The watched directory's cleaned path, "/" and the entry's name; the directory's path alone for an
  // event about the directory itself.
  std::string path;
  Ops ops;
};

// Watches the entries directly inside directories (not their subdirectories) through one inotify
// instance. It has no thread of its own: the owner polls Fd() and calls Read when it is readable, so
// the event loop can wait on it together with other descriptors.
class Watcher {
 public:
  // Opens the inotify instance (non-blocking, close-on-exec).
  static Result<std::unique_ptr<Watcher>> New();

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the entries of one directory for create, write, remove, rename and attribute change. A
  // directory added under two paths reports each change once under each path.
  std::optional<Error> Add(std::string_view dir);
  // The same for the directory open as dirFd (not consumed), whose events are reported under dir:
  // the directory watched is the one that was opened, whatever dir leads to by now.
  std::optional<Error> Add(int dirFd, std::string_view dir);

  // Stops watching dir (as given to Add): a directory that went away, so that whatever still happens
  // to the old one is not reported as happening to the path. Nothing happens if it is not watched.
  void Remove(std::string_view dir);

  // Whether dir (as given to Add) is watched now.
  bool Watching(std::string_view dir) const;

  // How many times the kernel's event queue has overflowed so far: events were lost each time.
  std::uint64_t Overflows() const { return overflows_; }

  // How many watches have ended without Remove so far: the directory was deleted or moved away, or
  // its file system unmounted. An unmount has no event of its own, so this is how the owner learns
  // that a directory has gone deaf.
  std::uint64_t Ended() const { return ended_; }

  // The descriptor to poll for readability; -1 once closed.
  int Fd() const { return fd_; }

  enum class ReadStatus {
    Ok,     // zero or more events and errors were delivered; poll again
    Ended,  // the watcher is closed or its descriptor failed: no more events will come
  };

  // Reads what the kernel holds, at most one buffer's worth, so one busy directory cannot hold the
  // caller's loop for long. Each event and each error (queue overflow, failed read) is passed to its
  // sink in the kernel's order. Never blocks.
  ReadStatus Read(const std::function<void(const WatchEvent&)>& onEvent,
                  const std::function<void(const Error&)>& onError);

  // Releases the inotify instance; later reads report Ended. Idempotent.
  void Close();

 private:
  explicit Watcher(int fd) : fd_(fd) {}
  std::optional<Error> addWatch(const std::string& target, std::string clean);
  void dispatch(int wd, std::uint32_t mask, std::string_view name,
                const std::function<void(const WatchEvent&)>& onEvent);

  int fd_ = -1;
  // Watch descriptor -> the cleaned paths it was added under. The kernel gives one descriptor per
  // directory, so two paths that name the same directory (through a symbolic link) share it.
  std::unordered_map<int, std::vector<std::string>> dirs_;
  std::unique_ptr<char[]> buf_;
  std::uint64_t overflows_ = 0;
  std::uint64_t ended_ = 0;
};

}  // namespace tolv::platform
