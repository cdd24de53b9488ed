#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolv::testing {

// A directory of recording stand-ins for the external programs the admin commands run (systemctl,
// journalctl, curl). Give the directory as the whole PATH of the program under test, so nothing real
// is ever found.
//
// Every stand-in appends one line per run to a shared log: its name, its arguments separated by
// single spaces, and where its standard input pointed, as in
// "systemctl start tolv-connect.service [stdin /dev/null]".
class StandIns {
 public:
  explicit StandIns(std::filesystem::path dir);

  // Adds a program `name` that records its run and then executes the sh script `body`.
  void Add(const std::string& name, const std::string& body);

  std::string dir() const { return dir_.string(); }
  // The recorded runs in order.
  std::vector<std::string> Runs() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

}  // namespace tolv::testing
