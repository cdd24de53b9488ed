#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

// Directories held open by descriptor. The daemon runs as root while an unprivileged program writes
// the directories it works in; once a directory is open, root reaches files in it by single names
// relative to the descriptor, so whatever that program renames or links later cannot make root read
// or write elsewhere.
namespace tolv::platform::dir {

// A directory opened by OpenDir or MakeDirs: its descriptor (open for reading, close-on-exec) and the
// identity it had when it was opened.
struct Handle {
  std::string path;  // the path it was opened by, as given
  file::Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;

  bool SameAs(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// Opens the directory at path, walking it one element at a time without trusting anything a
// non-root user could have planted: a symbolic link on the way is followed only when root owns it
// (an administrator's /home -> /data/home is fine), any other is refused
// ("open /home/pi/q: /home/pi/q is a symbolic link owned by uid 1000; refusing to follow it").
// A relative path starts at the working directory.
Result<Handle> OpenDir(const std::string& path);

// As OpenDir, but a missing element is created with mode (less the umask), as mkdir -p would.
Result<Handle> MakeDirs(const std::string& path, mode_t mode);

// Opens name, a single element, inside the directory dirFd: never through a symbolic link, never a
// special file (a FIFO would block the open), only a regular file. flags as for open(2); shownPath
// names the file in errors. info, when given, receives the file's status as checked.
Result<file::Fd> OpenFileAt(int dirFd, std::string_view name, std::string_view shownPath, int flags = 0,
                            struct stat* info = nullptr);

// Which directory a path led to when it was taken up: the path as given and the directory's identity.
struct Identity {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The directories a process works in, by their configured paths, each with the identity it had when
// it was taken up. Safe for use from several threads.
//
// It keeps identities, not open descriptors: a descriptor would keep a removed directory alive, and
// the kernel reports a watched directory's removal only once its last reference is gone. Every use
// walks the path again (as OpenDir does) and goes on only when it still leads to the same directory,
// then works relative to that fresh descriptor, so the result is the same: nothing is read from or
// written to a directory other than the one taken up, whatever is renamed or linked meanwhile.
class Registry {
 public:
  // Takes up dir under the lexically cleaned form of its path, replacing whatever was there (the way
  // to take up a directory that went away and came back: open it again with OpenDir, then Set).
  void Set(const Handle& dir);
  // Forgets the directory taken up under path.
  void Drop(std::string_view path);
  // The directory taken up under path (cleaned), if any.
  std::optional<Identity> Get(std::string_view path) const;

  // The directory taken up under path, open, after checking that path still leads (as OpenDir walks
  // it) to that same directory. A directory swapped for a link, moved away or replaced fails with an
  // error naming it.
  Result<Handle> Verified(std::string_view path) const;

  // Opens the regular file at filePath, a registered directory's path joined with a file's name: by
  // name inside the verified directory, never through a link.
  Result<file::Fd> OpenFile(std::string_view filePath, struct stat* info = nullptr) const;

  // The status of the entry at filePath, as for OpenFile: looked up by name inside the verified
  // directory, a symbolic link described rather than followed.
  Result<struct stat> StatFile(std::string_view filePath) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Identity, std::less<>> dirs_;
};

}  // namespace tolv::platform::dir
