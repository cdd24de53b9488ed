#pragma once

#include <string>
#include <string_view>

namespace tolv::platform {

// The escaping rules of a JSON string writer. Both writers of the program escape the quotation
// mark, the backslash, \n, \r, \t, the other control bytes as \u00xx, U+2028 and U+2029, and write
// every byte that is not valid UTF-8 as \ufffd; they differ in the points below.
struct JsonEscaping {
  bool shortBackspaceAndFormFeed;  // \b and \f instead of \u0008 and \u000c
  bool escapeHtml;                 // <, > and & as \u003c, \u003e and \u0026
};

inline constexpr JsonEscaping kLogEscaping{false, false};
inline constexpr JsonEscaping kConfigFileEscaping{true, true};

// Appends s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s, JsonEscaping how);

}  // namespace tolv::platform
