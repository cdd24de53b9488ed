#include "platform/unicode_space.h"

#include <gtest/gtest.h>

namespace tolv::platform::space {
namespace {

TEST(UnicodeSpace, TrimAndFirstWordUseAsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, trimmed, firstWord;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a"},
      {"\xC2\x85x\xC2\xA0", "x", "x"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80y", "x\xE2\x80\x80y", "x"},            // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8", "x", "x"},                          // U+200A, U+2028
      {"\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x", "x"},  // U+2029 U+202F U+205F U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B (zero width) is not white space
      {" \xFFkey\xFE ", "\xFFkey\xFE", "\xFFkey\xFE"},      // invalid bytes belong to the word
      {"\"quoted word\" x", "\"quoted word\" x", "\"quoted"},
      {"https://h/x\r", "https://h/x", "https://h/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in), c.trimmed) << "input: " << c.in;
    EXPECT_EQ(FirstWord(c.in), c.firstWord) << "input: " << c.in;
    EXPECT_EQ(IsBlank(c.in), c.trimmed.empty()) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace tolv::platform::space
