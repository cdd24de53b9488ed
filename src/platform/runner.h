#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

// Runs external programs (systemctl, journalctl, curl) the way the admin commands need them.
namespace tolv::platform {

enum class ChildOutput {
  kDiscard,  // standard output and error go to the null device
  kInherit,  // the program writes straight to our own standard output and error
};

// Runs `program` (looked up in PATH) with `args`, with the inherited environment and working
// directory and the null device as standard input, and waits for its end.
//
// While it runs, this process ignores SIGINT and SIGQUIT, as system(3) does: an interrupt typed at the
// terminal reaches the program (same process group) and ends it, and the caller then goes on and ends
// in its own time instead of dying beside its child. Not for concurrent use from several threads, since
// signal dispositions are process-wide.
//
// Errors: "exit status N" for a non-zero exit, "signal: <name>" when a signal ended it, and
// "start <program>: <reason>" when it could not be started.
Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args, ChildOutput output);

}  // namespace tolv::platform
