#pragma once

#include <string>

#include "internal/upload_outcome.h"
#include "platform/log.h"

namespace tolv::internal {

// Puts a copy of a file that failed every upload attempt into the quarantine directory (taken as
// configured; empty means quarantine is off) and records what happened. The source is never changed.
// Returns Quarantined, KeptInPlace (quarantine off) or QuarantineFailed.
UploadOutcome copyToQuarantine(const std::string& quarantineDir, const std::string& filePath,
                               platform::Logger& log);

}  // namespace tolv::internal
