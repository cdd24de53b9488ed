// The configuration file reader on arbitrary bytes: it must never crash, hang or leak, every error is
// one line, and whatever it accepts survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config_file.h"

using tolv::internal::DecodeConfig;
using tolv::internal::EncodeConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = DecodeConfig(text);
  if (!cfg) {
    const std::string& msg = cfg.error().message();
    if (msg.empty() || msg.find('\n') != std::string::npos || msg.find('\r') != std::string::npos)
      std::abort();
    return 0;
  }
  auto again = DecodeConfig(EncodeConfig(*cfg));
  if (!again || *again != *cfg) std::abort();
  return 0;
}
