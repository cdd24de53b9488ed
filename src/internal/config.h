#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace tolv::internal {

// The interactive setup: asks for the five settings on standard input and output, normalises and
// validates them and writes the configuration file. Reports every outcome on the console and never
// ends the process.
void RunConfig();

// The dialogue with its input, console and file place as parameters.
void runConfigDialogue(int inFd, std::ostream& out, const std::string& configPath);

// Lines of a descriptor, read without looking past the line's end into a buffer of its own, so a
// terminal's settings can change between two lines.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; a last line without one counts too. nullopt at the end of
  // input or on a read error.
  std::optional<std::string> Next();

 private:
  int fd_;
  std::string buffered_;
  bool done_ = false;
};

}  // namespace tolv::internal
