#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// The multipart/form-data body of an upload: one file part, written straight into a buffer.
namespace tolv::internal::multipart {

// 30 bytes from the kernel's cryptographically secure source as 60 lower-case hex digits. Only hex
// digits, so the Content-Type value never needs quoting.
platform::Result<std::string> NewBoundary();

// "multipart/form-data; boundary=<boundary>".
std::string ContentType(std::string_view boundary);

// Escaping inside a quoted Content-Disposition value: \ and " get a backslash, CR and LF become
// %0D and %0A, every other byte stays as it is.
std::string EscapeQuoted(std::string_view s);

// The opening boundary and the part's header lines, up to the empty line before the content.
void AppendFilePartHead(std::string& out, std::string_view boundary, std::string_view fieldName,
                        std::string_view fileName);

// The line break after the content and the closing boundary.
void AppendClose(std::string& out, std::string_view boundary);

}  // namespace tolv::internal::multipart
