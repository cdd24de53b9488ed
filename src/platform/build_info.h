#pragma once

#include <string_view>

// Constants fixed when the program is built (CMake cache variables). Never detected at run time.
namespace tolv::platform::build {

extern const std::string_view kVersion;          // "development" unless the build sets one
extern const std::string_view kOs;               // "linux"
extern const std::string_view kArch;             // "amd64" on x86-64, "arm64" on aarch64
extern const std::string_view kConfigPath;       // /etc/xb-operation-tolv-connect.json
extern const std::string_view kUnitPath;         // /etc/systemd/system/tolv-connect.service
extern const std::string_view kProgramPath;      // /usr/local/bin/tolv-connect
extern const std::string_view kRegistryBaseUrl;  // scheme and host of the package registry
extern const std::string_view kStatePath;        // /var/lib/tolv-connect/state.db

inline constexpr std::string_view kServiceName = "tolv-connect.service";

}  // namespace tolv::platform::build
