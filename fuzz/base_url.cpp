// URL normalisation on arbitrary text: never a crash; a result is a http or https base address that
// normalises to itself; an error is one line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = tolv::internal::normalizeBaseURL(text);
  if (!url) {
    const std::string& msg = url.error().message();
    if (msg.empty() || msg.find('\n') != std::string::npos || msg.find('\r') != std::string::npos)
      std::abort();
    return 0;
  }
  if (!url->starts_with("http://") && !url->starts_with("https://")) std::abort();
  auto again = tolv::internal::normalizeBaseURL(*url);
  if (!again || *again != *url) std::abort();
  return 0;
}
