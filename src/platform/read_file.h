#pragma once

// Reading a whole file into memory, with errors that name the operation, the path and the system's
// reason ("open /etc/x.json: permission denied"). Used for the configuration file and the update's
// digest file.

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace tolv::platform::file {

// The whole content of the file at path. A FIFO without a writer reads as empty instead of blocking.
Result<std::string> ReadAll(const std::string& path);

// The whole content of the regular file at path (a symbolic link to one is followed), refusing
// anything else and anything larger than maxBytes before reading it: a settings file linked to
// /dev/zero or grown huge must give a clear error, not exhaust memory
// ("open /etc/x.json: not a regular file", "read /etc/x.json: larger than 1048576 bytes").
Result<std::string> ReadRegular(const std::string& path, std::size_t maxBytes);

}  // namespace tolv::platform::file
