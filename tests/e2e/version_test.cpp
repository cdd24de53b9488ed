#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/process.h"

namespace tolv::testing {
namespace {

// The machine the program file was built for, read from its ELF header (not from the compiler's
// macros the program itself uses), under the name the package registry gives program files.
std::string RegistryArchOf(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  unsigned char head[EI_NIDENT + 4] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (!in || head[EI_MAG0] != ELFMAG0 || head[EI_MAG1] != ELFMAG1 || head[EI_MAG2] != ELFMAG2 ||
      head[EI_MAG3] != ELFMAG3)
    return "not an ELF file";
  const unsigned lo = head[EI_NIDENT + 2], hi = head[EI_NIDENT + 3];
  const unsigned machine = head[EI_DATA] == ELFDATA2MSB ? (lo << 8 | hi) : (hi << 8 | lo);
  const bool wide = head[EI_CLASS] == ELFCLASS64;
  if (machine == EM_X86_64 && wide) return "amd64";
  if (machine == EM_AARCH64 && wide) return "arm64";
  if (machine == EM_ARM && !wide) return "arm";
  if (machine == EM_386 && !wide) return "386";
  return "machine " + std::to_string(machine);
}

TEST(VersionCommand, PrintsVersionAndTheArchitectureTheProgramFileIsBuiltFor) {
  ProcessResult r = RunProcess({TOLV_RELEASE_BINARY, "version", "extra", "words"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tolv-connect Version: development\nArchitecture: linux/" +
                       RegistryArchOf(TOLV_RELEASE_BINARY) + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tolv::testing
