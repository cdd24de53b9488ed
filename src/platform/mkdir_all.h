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
// ("mkdir /srv/file: not a directory").
std::optional<Error> MkdirAll(const std::string& path, mode_t mode);

}  // namespace tolv::platform::file
