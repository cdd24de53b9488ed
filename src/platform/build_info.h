#pragma once

#include <string_view>

// Constants fixed when the program is built (CMake cache variables). Never detected at run time.
namespace tolv::platform::build {

extern const std::string_view kVersion;          // "development" unless the build sets one
extern const std::string_view kOs;               // "linux"
extern const std::string_view kConfigPath;       // /etc/xb-operation-tolv-connect.json
extern const std::string_view kUnitPath;         // /etc/systemd/system/tolv-connect.service
extern const std::string_view kProgramPath;      // /usr/local/bin/tolv-connect
extern const std::string_view kRegistryBaseUrl;  // scheme and host of the package registry
extern const std::string_view kStatePath;        // /var/lib/tolv-connect/state.db
extern const std::string_view kTextfileDir;      // /var/lib/prometheus/node-exporter

inline constexpr std::string_view kServiceName = "tolv-connect.service";

// The processor architecture the compiler generates code for, named as the package registry names
// program files. It comes from the compiler and not from the build machine: a native build on a
// 32-bit ARM system whose kernel is 64-bit must still call itself "arm".
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "arm";
#elif defined(__i386__)
inline constexpr std::string_view kArch = "386";
#else
#error "no registry name for this processor architecture"
#endif

}  // namespace tolv::platform::build
