#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolv::internal {

// Every setting of the system. A setting that is not given is empty; there are no defaults.
struct Config {
  std::string ApiKey;
  std::string ApiUrl;
  std::string PdfDir;
  std::string JsonDir;
  std::string QuarantineDir;

  bool operator==(const Config&) const = default;
};

// Reads, decodes and normalises the configuration file at the build's fixed place. Never validates
// and never changes the file.
platform::Result<Config> LoadConfig();
// The same for the file at path.
platform::Result<Config> LoadConfigFrom(const std::string& path);

// The configuration file is read only when it is a regular file of at most this size.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Replaces ApiUrl by its scheme and host part; on failure leaves cfg unchanged and returns
// "api_url is invalid: <cause>" carrying the cause.
std::optional<platform::Error> NormalizeConfig(Config& cfg);

// "<scheme>://<host part>" of a http or https URL; user information, path, query and fragment are
// dropped, letter case and port are kept.
platform::Result<std::string> normalizeBaseURL(std::string_view raw);

// Runs every check and reports all problems in one error, "invalid configuration: <p1>; <p2>...".
// Creates missing directories and proves each configured directory writable with a probe file.
std::optional<platform::Error> ValidateConfig(Config cfg);

// Creates dir with its parents (0755) and creates and removes a probe file in it.
std::optional<platform::Error> validateWritableDir(const std::string& dir);

// The probe file's name starts with this and ends in a decimal number, never in .pdf or .json.
inline constexpr std::string_view kProbePrefix = ".tolv-connect-write-test-";

}  // namespace tolv::internal
