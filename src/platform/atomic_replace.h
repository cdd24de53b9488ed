#pragma once

// Replacing a file's content in one step. Used by the configuration file writer and the unit file
// installer.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolv::platform::file {

// Replaces the content of the file at path with data so that a crash or a failed write at any point
// leaves either the old content or the new one, never a mix or a truncated file: the data goes to a
// temporary file in the same directory, is flushed to disk and then renamed over the old file. A new
// file gets newFileMode (less the umask); an existing one keeps its mode and owner. A symbolic link at
// path is followed, so the file it points to is replaced and the link stays.
std::optional<Error> ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace tolv::platform::file
