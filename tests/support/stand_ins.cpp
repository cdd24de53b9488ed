/*
 * Writes sh scripts that log their runs, and reads that log back as one string per line. The
 * constructor creates the log empty, so Runs gives an empty list before the first run.
 */
#include "support/stand_ins.h"

#include <sstream>

#include "support/temp_dir.h"

namespace tolv::testing {

StandIns::StandIns(std::filesystem::path dir) : dir_(std::move(dir)), log_(dir_ / "runs.log") {
  std::filesystem::create_directories(dir_);
  WriteFile(log_, "");
  // Stand-ins may run as another user (tests of missing rights); they must still be able to record.
  std::filesystem::permissions(log_, std::filesystem::perms(0666));
}

void StandIns::Add(const std::string& name, const std::string& body) {
  const std::filesystem::path file = dir_ / name;
  WriteFile(file,
            "#!/bin/sh\n"
            "{ printf '%s' '" +
                name +
                "'; for a in \"$@\"; do printf ' %s' \"$a\"; done;\n"
                "  printf ' [stdin %s]\\n' \"$(/usr/bin/readlink /proc/self/fd/0)\"; } >> '" +
                log_.string() + "'\n" + body + "\n");
  std::filesystem::permissions(file, std::filesystem::perms(0755));
}

std::vector<std::string> StandIns::Runs() const {
  std::vector<std::string> runs;
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  return runs;
}

}  // namespace tolv::testing
