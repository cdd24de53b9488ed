#pragma once

#include <string>
#include <string_view>

// Lexical path rules: no file system access, byte for byte.
namespace tolv::platform::path {

// Collapses repeated separators, removes "." elements, resolves ".." against the preceding element
// ("/.." is "/"; leading ".." of a relative path stay), drops a trailing separator; "" becomes ".".
std::string Clean(std::string_view p);

// The text after the last "/" (the whole text when there is none).
std::string_view Base(std::string_view p);

// The text from the last "." after the last "/" to the end, "." included; empty when there is none.
std::string_view Ext(std::string_view p);

// The part up to and including the last "/", cleaned; "." when the path has no "/".
std::string Dir(std::string_view p);

// Clean(dir + "/" + name).
std::string Join(std::string_view dir, std::string_view name);

}  // namespace tolv::platform::path
