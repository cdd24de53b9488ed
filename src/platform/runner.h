#pragma once

#include <chrono>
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
//
// A program without "/" is looked up in PATH here, before the start, so that a missing program is
// reported the same way on every system: some (qemu-user among them) report a failed exec in the
// child only as its exit status 127. A file that is found but cannot be executed may still end as
// "exit status 127" there.
Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args, ChildOutput output);

// Runs `program` as RunProgram does, with its standard error discarded, and returns what it wrote to
// standard output (at most the first `maxOutput` bytes). A program that has not ended within
// `timeout` is killed and the error is "timed out after N ms".
Result<std::string> RunProgramOutput(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout, std::size_t maxOutput);

}  // namespace tolv::platform
