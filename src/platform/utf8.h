#pragma once

#include <cstddef>
#include <string_view>

namespace tolv::platform::utf8 {

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when the first byte does
// not start one (overlong forms, surrogates, values above U+10FFFF and truncated sequences are not
// well-formed). Callers treat a 0 as one invalid byte and go on with the next byte.
std::size_t ValidSequenceLength(std::string_view s);

// The code point of a well-formed sequence of length n at the start of s.
char32_t Decode(std::string_view s, std::size_t n);

}  // namespace tolv::platform::utf8
