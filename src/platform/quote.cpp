/*
 * Turns text into quoted forms in which control characters and broken UTF-8 stay visible. Quote
 * and canBackquote walk the text one UTF-8 sequence at a time, where a length of 0 marks a byte
 * that starts no valid sequence. Quote and QuoteRune pass code points to appendEscaped, which asks
 * IsPrint whether to write the character or an escape. BackQuote falls back to Quote for the whole
 * text, so one list may mix both styles.
 */
#include "platform/quote.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/utf8.h"

namespace tolv::platform::quote {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that do not print besides the C0/C1 controls and the non-characters at the end of each
// plane: separators other than the ASCII space, format characters, surrogates, private-use areas and
// the non-character block U+FDD0..U+FDEF. Sorted, disjoint, inclusive ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 29> kNonPrinting = {{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},     {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},     {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},     {0x3000, 0x3000},
    {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// Writes a fixed number of digits, highest first: 0x1F with 2 digits starts at shift 4 and gives
// "1f". Higher bits are dropped, so the caller must pick a width that holds r.
void appendHex(std::string& out, char32_t r, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// The first byte carries the length and the top bits, each later byte six more: U+20AC becomes E2
// 82 AC. Surrogates and values above 0x10FFFF are not checked for here; appendEscaped calls this
// only after IsPrint has ruled them out.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void appendEscaped(std::string& out, char32_t r, char quote) {
  // Must come before the IsPrint test, which accepts both characters and would let them through
  // bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// Back quotes have no escapes, so one unsuitable character rules out the whole text. Among valid
// multi-byte characters only U+FEFF does so; U+00A0 is shown as it is. Empty text passes.
bool canBackquote(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8::ValidSequenceLength(s.substr(i));
    if (n == 0) return false;
    if (n > 1) {
      if (utf8::Decode(s.substr(i), n) == 0xFEFF) return false;
    } else {
      const auto c = static_cast<unsigned char>(s[i]);
      if ((c < ' ' && c != '\t') || c == '`' || c == 0x7F) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  // Ignoring the lowest bit catches the last two code points of each plane, such as U+FFFE and
  // U+1FFFF, without table entries.
  if ((r & 0xFFFE) == 0xFFFE || r > 0x10FFFF) return false;
  // Finds the first range that starts after r, so only the one before it can hold r. For U+2010
  // that is U+2000..U+200F, which ends too early, so it prints. This needs the table sorted and
  // disjoint.
  const auto it = std::upper_bound(kNonPrinting.begin(), kNonPrinting.end(), r,
                                   [](char32_t v, const auto& range) { return v < range.first; });
  return it == kNonPrinting.begin() || r > std::prev(it)->second;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8::ValidSequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Moves on by a single byte, so a valid character right after a broken one is still
      // recognised.
      ++i;
      continue;
    }
    appendEscaped(out, utf8::Decode(s.substr(i), n), '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  const bool valid = r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
  appendEscaped(out, valid ? r : char32_t{0xFFFD}, '\'');
  out += '\'';
  return out;
}

std::string BackQuote(std::string_view s) {
  if (!canBackquote(s)) return Quote(s);
  std::string out = "`";
  out.append(s);
  out += '`';
  return out;
}

std::string BackQuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += BackQuote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace tolv::platform::quote
