#pragma once

// Creating a directory with its missing parents by path, as mkdir -p does. Used by the commands that
// run before any directory is held (validation's probes, the config dialogue, the state store's
// directory); the daemon's own directories go through dir_handle.h instead.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/error.h"

namespace tolv::platform::file {

// Creates the directory and every missing parent with mode (less the umask). A directory that already
// exists is accepted unchanged. Something other than a directory on the way is an error
// ("mkdir /srv/file: not a directory"). Each directory made is synced into its parent before the next
// one is made under it, so a power cut never takes away a directory that anything was put in.
std::optional<Error> MkdirAll(const std::string& path, mode_t mode);

// Makes the entries of the directory at path durable (fsync of the directory). A file system that
// cannot sync a directory (EINVAL) keeps nothing back this way, so that is no error.
std::optional<Error> SyncDir(const std::string& path);
// The same for a directory given by a descriptor, which may be an O_PATH one.
std::optional<Error> SyncDirAt(int dirFd, const std::string& shownPath);

}  // namespace tolv::platform::file
