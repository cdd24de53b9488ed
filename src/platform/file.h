#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// File operations whose errors name the operation, the path and the system's reason
// ("open /etc/x.json: permission denied").
namespace tolv::platform::file {

// The whole content of the file at path. A FIFO without a writer reads as empty instead of blocking.
Result<std::string> ReadAll(const std::string& path);

// Creates the directory and every missing parent with mode (less the umask). A directory that already
// exists is accepted unchanged. Something other than a directory on the way is an error
// ("mkdir /srv/file: not a directory").
std::optional<Error> MkdirAll(const std::string& path, mode_t mode);

// Replaces the content of the file at path with data so that a crash or a failed write at any point
// leaves either the old content or the new one, never a mix or a truncated file: the data goes to a
// temporary file in the same directory, is flushed to disk and then renamed over the old file. A new
// file gets newFileMode (less the umask); an existing one keeps its mode and owner. A symbolic link at
// path is followed, so the file it points to is replaced and the link stays.
std::optional<Error> ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace tolv::platform::file
