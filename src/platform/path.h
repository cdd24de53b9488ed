#pragma once

#include <cstddef>
#include <optional>
#include <span>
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

// Which of cleanDirs (each a Clean result) is Dir(p), if any. A path made by joining one of them with
// a name, as the daemon's are, is told without building Dir(p).
std::optional<std::size_t> DirAmong(std::string_view p, std::span<const std::string> cleanDirs);

// Clean(dir + "/" + name).
std::string Join(std::string_view dir, std::string_view name);

}  // namespace tolv::platform::path
