#pragma once

#include <string_view>

// White space as operators' answers and configuration values are judged by: the ASCII blanks and the
// Unicode white-space characters, so a value pasted with a no-break space still counts as blank.
namespace tolv::platform::space {

// Space, \t, \n, \v, \f, \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool IsSpace(char32_t c);

// s without its leading and trailing white space. Bytes that are not valid UTF-8 are not white space.
std::string_view Trim(std::string_view s);

// True when nothing is left of s after Trim.
inline bool IsBlank(std::string_view s) {
  return Trim(s).empty();
}

// The first run of non-white-space characters in s; empty when s is blank.
std::string_view FirstWord(std::string_view s);

}  // namespace tolv::platform::space
