#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// The self-update: download a released program file, verify it against its published SHA-256 digest,
// put it in place of the installed program in one step and restart the service.
namespace tolv::internal {

// The download address of the program file for `version` and `arch` in the registry's generic
// package store. The version is inserted unchanged.
std::string UpdateUrl(std::string_view registryBaseUrl, std::string_view version, std::string_view arch);

// The digest in the text of a ".sha256" file as sha256sum writes it: 64 hex digits, optionally
// followed by white space and a file name. Returned in lower case.
platform::Result<std::string> ParseSha256Digest(std::string_view content);

// The action of `update`; an empty version means "latest". Prints on standard output and never fails
// the process. A download that fails or cannot be verified leaves the installed program untouched.
void RunUpdate(std::string version);

}  // namespace tolv::internal
