#pragma once

// Opening a file by path only when it is a regular file reached without a final symbolic link. Used
// for the files the daemon sends or copies when it holds no directory for them, and by tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/error.h"
#include "platform/fd.h"

namespace tolv::platform::file {

// flags as for open(2), read-only by default; mode for a created file. The daemon opens files in
// directories that another program writes while the daemon runs with more privileges, so a link or a
// special file (a FIFO would block the open) is refused with a clear error instead of being followed
// ("open /in/a.pdf: refusing to follow a symbolic link", "open /in/a.pdf: not a regular file").
// info, when given, receives the file's status as checked.
Result<Fd> OpenRegular(const std::string& path, int flags = O_RDONLY, mode_t mode = 0,
                       struct stat* info = nullptr);

}  // namespace tolv::platform::file
