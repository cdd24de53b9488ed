#pragma once

// The regular files of one directory with their identities, listed in one pass. Used to compare a
// watched directory with the state store at start, after lost events and when a directory comes back.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file_identity.h"

namespace tolv::platform {

struct DirEntry {
  std::string name;
  FileIdentity id;
};

// The regular files directly inside dir whose names `want` accepts (links, subdirectories and other
// kinds are left out; a link is not followed). Only the accepted names are examined further, so a
// large directory of other files costs one pass over its names. A file that cannot be examined for
// any reason but its removal fails the whole listing: a listing is taken as every file there is.
Result<std::vector<DirEntry>> ListRegularFiles(const std::string& dir,
                                               const std::function<bool(std::string_view name)>& want);
// The same for a directory already open as dirFd (not consumed); dir names it in errors.
Result<std::vector<DirEntry>> ListRegularFilesAt(int dirFd, const std::string& dir,
                                                 const std::function<bool(std::string_view name)>& want);

}  // namespace tolv::platform
