#include "platform/unicode_space.h"

#include "platform/utf8.h"

namespace tolv::platform::space {

namespace {

// Length of the character at the start of s when it is white space, else 0.
std::size_t spaceLength(std::string_view s) {
  const std::size_t n = utf8::ValidSequenceLength(s);
  if (n == 0) return 0;
  return IsSpace(utf8::Decode(s, n)) ? n : 0;
}

// Length of the character at the start of s (an invalid byte counts as one).
std::size_t charLength(std::string_view s) {
  const std::size_t n = utf8::ValidSequenceLength(s);
  return n == 0 ? 1 : n;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t n = spaceLength(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view Trim(std::string_view s) {
  const std::size_t begin = skipSpace(s, 0);
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const std::size_t n = spaceLength(s.substr(i));
    if (n > 0) {
      i += n;
      continue;
    }
    i += charLength(s.substr(i));
    end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view FirstWord(std::string_view s) {
  const std::size_t begin = skipSpace(s, 0);
  std::size_t end = begin;
  while (end < s.size() && spaceLength(s.substr(end)) == 0) end += charLength(s.substr(end));
  return s.substr(begin, end - begin);
}

}  // namespace tolv::platform::space
