#include "internal/config.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/config_file.h"
#include "internal/validate.h"
#include "platform/build_info.h"
#include "platform/mkdir_all.h"
#include "platform/terminal.h"
#include "platform/unicode_space.h"

namespace tolv::internal {

namespace {

// The answer is the first word of one line; an empty line, end of input or a read error give an empty
// answer and the dialogue goes on.
std::string readAnswer(LineReader& in) {
  const std::optional<std::string> line = in.Next();
  if (!line) return {};
  return std::string(platform::space::FirstWord(*line));
}

void ask(std::ostream& out, LineReader& in, std::string_view prompt, std::string& field) {
  out << prompt << std::flush;
  field = readAnswer(in);
}

// The key is not shown while it is typed at a terminal. Echo goes off before the prompt appears, so
// nothing typed after the prompt can be echoed.
void askSecret(std::ostream& out, LineReader& in, int inFd, std::string_view prompt, std::string& field) {
  if (!platform::terminal::IsTerminal(inFd)) {
    ask(out, in, prompt, field);
    return;
  }
  {
    platform::terminal::EchoOff quiet(inFd);
    ask(out, in, prompt, field);
  }
  // The Enter that ended the key was not echoed either.
  out << '\n' << std::flush;
}

void fail(std::ostream& out, std::string_view label, const platform::Error& err) {
  out << label << ' ' << err.message() << '\n' << std::flush;
}

}  // namespace

std::optional<std::string> LineReader::Next() {
  for (;;) {
    const std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (done_) {
      if (buffered_.empty()) return std::nullopt;
      return std::exchange(buffered_, {});
    }
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done_ = true;
      continue;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void RunConfig() {
  runConfigDialogue(STDIN_FILENO, std::cout, std::string(platform::build::kConfigPath));
}

void runConfigDialogue(int inFd, std::ostream& out, const std::string& configPath) {
  Config cfg;
  LineReader in(inFd);
  out << "=== tolv-connect configuration ===\n" << std::flush;
  ask(out, in, "XB-Deroduvuz WebAPI URL:", cfg.ApiUrl);
  askSecret(out, in, inFd, "API Key: ", cfg.ApiKey);
  ask(out, in, "Path to PDF directory (e.g. /home/pi/pdfs): ", cfg.PdfDir);
  ask(out, in, "Path to JSON directory (e.g. /home/pi/jsons): ", cfg.JsonDir);
  ask(out, in, "Path to quarantine directory (e.g. /home/pi/quarantine): ", cfg.QuarantineDir);

  if (auto err = NormalizeConfig(cfg)) return fail(out, "Configuration is invalid:", *err);
  if (auto err = ValidateConfig(cfg)) return fail(out, "Configuration is invalid:", *err);
  if (auto err = WriteConfigFile(configPath, cfg))
    return fail(out, "Failed to save config (did you run with sudo?):", *err);

  // Validation has normally created them already; a failure here would have shown there.
  namespace file = platform::file;
  (void)file::MkdirAll(cfg.PdfDir, 0755);
  (void)file::MkdirAll(cfg.JsonDir, 0755);
  if (!cfg.QuarantineDir.empty()) (void)file::MkdirAll(cfg.QuarantineDir, 0755);
  out << "Configuration saved successfully at " << configPath << '\n' << std::flush;
}

}  // namespace tolv::internal
