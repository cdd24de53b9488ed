#pragma once

#include <string>
#include <string_view>
#include <vector>

// Quoting of texts for messages that operators read on the console: the escapes of a double-quoted
// string literal, a single-quoted character literal, and back quotes where the text allows them.
namespace tolv::platform::quote {

// The text in double quotes: \" and \\ escaped, \a \b \f \n \r \t \v, \xHH for other control
// characters and for each byte that is not part of valid UTF-8, \uHHHH or \UHHHHHHHH for other
// characters that do not print (such as U+00A0, U+200B or U+2028); every other character unchanged.
std::string Quote(std::string_view s);

// The character in single quotes with the same escapes (\' instead of \"). A value from 0x80 to 0xFF
// stands for the character with that code point, as a lone byte of the command line would be shown.
std::string QuoteRune(char32_t r);

// The text in back quotes, or in double quotes (as Quote) when back quotes cannot show it as it is:
// it holds a back quote, a control character other than tab, DEL, invalid UTF-8 or U+FEFF.
std::string BackQuote(std::string_view s);

// A list of texts as "[" + each text back-quoted, separated by one space + "]".
std::string BackQuoteList(const std::vector<std::string>& items);

// Whether a character prints as itself. Control, format, separator (other than the ASCII space),
// private-use and non-character code points do not; unassigned code points count as printing.
bool IsPrint(char32_t r);

}  // namespace tolv::platform::quote
