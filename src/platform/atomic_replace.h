#pragma once

// The one way this program replaces a file: a temporary file created exclusively beside it, written,
// synced, renamed over the name, and the directory synced after. Used by the configuration file writer
// and the unit file installer (ReplaceFile), and by the quarantine copy (replacing_copy.h); the
// metrics file (ReplaceContentAt) skips both syncs.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"

namespace tolv::platform::file {

// The calls by which a replace makes its result durable, in the order it makes them. Behind an
// interface so that a test can record them or make one fail; everything else uses System().
class ReplaceOps {
 public:
  virtual ~ReplaceOps() = default;
  virtual int SyncFile(int fd);                                     // fsync(2)
  virtual int Rename(int dirFd, const char* from, const char* to);  // renameat(2) inside dirFd
  virtual int SyncDir(int dirFd);                                   // fsync(2)

  static ReplaceOps& System();
};

// A replace under way: its temporary file, open for writing, in the directory of the name it will
// replace. Until Commit the name keeps what it held. Nothing is ever written through the name itself,
// so neither a link planted there nor a file with further hard links is written through. A replace
// that is destroyed or fails before its rename removes its temporary file.
class AtomicReplace {
 public:
  // Creates the temporary file (see TemporaryName) in the directory dirFd, exclusively and never
  // through a link, with mode (less the umask). name is a single element; shownPath names the
  // destination in errors. The replace keeps a descriptor of its own of the directory.
  static Result<AtomicReplace> Create(int dirFd, std::string name, std::string shownPath, mode_t mode,
                                      ReplaceOps& ops = ReplaceOps::System());

  AtomicReplace(AtomicReplace&& other) noexcept;
  AtomicReplace& operator=(AtomicReplace&&) = delete;
  AtomicReplace(const AtomicReplace&) = delete;
  AtomicReplace& operator=(const AtomicReplace&) = delete;
  ~AtomicReplace();

  // The temporary file, for writing into it; -1 once the replace has ended.
  int fd() const { return tmp_.get(); }

  std::optional<Error> Write(std::string_view data);

  enum class Sync {
    FileAndDir,  // the new content is on disk under the name once Commit returns
    None,        // readers see the old content or the new one whole; a power cut may lose either
  };

  // Syncs the temporary file, renames it over the name and syncs the directory: once this returns
  // without an error, the new content is on disk under the name. A failure before the rename removes
  // the temporary file and leaves the name as it was; a failed directory sync leaves the new content
  // under the name without knowing it is on disk. With Sync::None only the rename is made.
  std::optional<Error> Commit(Sync sync = Sync::FileAndDir);

  // Removes the temporary file now; the name keeps what it held.
  void Discard();

  // An error for op on the destination (errno's reason), after discarding the replace.
  Error Fail(std::string_view op, int err);

 private:
  AtomicReplace() = default;

  Fd dir_;
  Fd tmp_;
  std::string name_;
  std::string shownPath_;
  std::string tmpName_;  // empty once renamed or removed
  ReplaceOps* ops_ = nullptr;
};

// Replaces the content of the file at path with data, as AtomicReplace does: a crash or a failed write
// at any point leaves either the old content or the new one, never a mix or a truncated file. A new
// file gets newFileMode (less the umask); an existing one keeps its mode and owner. A symbolic link at
// path is followed, so the file it points to is replaced and the link stays.
std::optional<Error> ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode,
                                 ReplaceOps& ops = ReplaceOps::System());

// Puts data under name in the directory dirFd as a whole, by an AtomicReplace whose file gets mode
// exactly (set after the create, so the umask has no say: the node exporter's user must read the
// metrics file). shownPath names it in errors. Nothing is synced: this is for a file that is written
// afresh at every start and often while running, whose readers need only never to see half of it,
// and which is not worth a wait for the disk, nor the wear of two syncs, at every write.
std::optional<Error> ReplaceContentAt(int dirFd, const std::string& name, const std::string& shownPath,
                                      std::string_view data, mode_t mode,
                                      ReplaceOps& ops = ReplaceOps::System());

// Longer names are cut to this many bytes in their temporary name, which must stay a valid name.
inline constexpr std::size_t kTemporaryNameCut = 200;

// The temporary name for name: "." + name (cut to kTemporaryNameCut bytes) + ".tmp-" + number in
// decimal.
std::string TemporaryName(std::string_view name, std::uint32_t number);

// Removes from the directory dirFd the temporary files that replaces left there when their process
// was killed before it could finish or remove them: regular files (not links) owned by this process's
// effective user, with no other link, whose names TemporaryName gives for a name that madeFor accepts
// (as cut). Everything else stays, however alike its name. Gives the names removed; shownDir names the
// directory in errors.
Result<std::vector<std::string>> RemoveLeftTemporaries(int dirFd, const std::string& shownDir,
                                                       const std::function<bool(std::string_view)>& madeFor);

}  // namespace tolv::platform::file
