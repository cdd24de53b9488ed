/*
 * Compares the quoting functions with exact expected texts, byte for byte. Where an expected text
 * is a raw literal, a backslash in it is one that the function must write.
 */
#include "platform/quote.h"

#include <gtest/gtest.h>

namespace tolv::platform::quote {
namespace {

TEST(Quote, EscapesLikeAQuotedStringLiteral) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a zero byte, at which a
    // pointer's text would end.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"stat", R"("stat")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"'single' `back` <&>", R"("'single' `back` <&>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // U+FFFD itself prints
      {"\xff", R"("\xff")"},                              // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},                      // truncated sequence, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // surrogate
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                        // no-break space
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u200b\u2028")"},  // zero width space, line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xef\xbf\xbe", R"("\ufffe")"},          // non-character
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(Quote, QuoteRuneUsesSingleQuotes) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  // Only the delimiter in use and the backslash are escaped, so a double quote stays bare here.
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\\'), R"('\\')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x01), R"('\x01')");
  // U+00C3 prints, and its UTF-8 form is C3 83: 0xC0 | 3, then 0x80 | 3.
  EXPECT_EQ(QuoteRune(0xC3), "'\xc3\x83'");  // a lone byte stands for the code point of its value
  EXPECT_EQ(QuoteRune(0x85), R"('\u0085')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");  // not a character: the replacement character
  // One past the last code point, 0x10FFFF.
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
}

TEST(Quote, BackQuoteFallsBackToDoubleQuotesWhenBackQuotesCannotShowTheText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Tab is the one control character that back quotes accept. The text with a back quote moves to
  // double quotes, where that character needs no escape.
  const Case cases[] = {
      {"nosuch", "`nosuch`"},
      {"", "``"},
      {"tab\there", "`tab\there`"},
      {"caf\xc3\xa9", "`caf\xc3\xa9`"},
      {"a`b", R"("a`b")"},
      {"nl\n", R"("nl\n")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(BackQuote(c.in), c.out) << c.out;
  EXPECT_EQ(BackQuoteList({}), "[]");
  EXPECT_EQ(BackQuoteList({"nosuch"}), "[`nosuch`]");
  // The style is chosen for each item by itself, so "b`c" does not change how its neighbour is
  // shown.
  EXPECT_EQ(BackQuoteList({"a", "b`c"}), "[`a` \"b`c\"]");
}

}  // namespace
}  // namespace tolv::platform::quote
