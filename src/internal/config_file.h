#pragma once

#include <string>
#include <string_view>

#include "internal/validate.h"
#include "platform/error.h"

// The configuration file's format: one JSON object with the five settings as string members.
namespace tolv::internal {

// Decodes a configuration file's content into a fresh record. Keys match without regard to letter
// case, the last occurrence counts, null and missing members leave a field empty, other members are
// ignored; a non-string value of one of the five keys, anything but one JSON text, and a top-level
// value other than an object or null are errors. Bytes that are not valid UTF-8 read as U+FFFD.
// Error messages are one line.
platform::Result<Config> DecodeConfig(std::string_view text);

// The file's exact bytes: "{", one line per member in the record's order ("  \"key\": value" with a
// comma on all but the last), "}" with no line break after it.
std::string EncodeConfig(const Config& cfg);

// Writes the encoded record to path: a new file gets mode 0600 (less the umask), an existing one keeps
// its mode and owner; a failure part-way leaves the old file untouched.
std::optional<platform::Error> WriteConfigFile(const std::string& path, const Config& cfg);

}  // namespace tolv::internal
