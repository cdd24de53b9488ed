#pragma once

#include <string>

#include "platform/error.h"

namespace tolv::platform {

// The SHA-256 digest of a file's contents as 64 lower-case hex digits.
Result<std::string> Sha256FileHex(const std::string& path);

}  // namespace tolv::platform
