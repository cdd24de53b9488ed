/*
 * Turns bytes into a quoted JSON string in one pass from left to right. Runs that need no escaping
 * are copied whole, other ASCII bytes go through a switch driven by the escaping options, and the
 * rest is checked as UTF-8 one sequence at a time.
 */
#include "platform/json_string.h"

#include "platform/utf8.h"

namespace tolv::platform {

namespace {

void appendUnicodeEscape(std::string& out, unsigned c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

void appendAscii(std::string& out, unsigned char c, JsonEscaping how) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b':
    case '\f':
      if (how.shortBackspaceAndFormFeed) {
        out += c == '\b' ? "\\b" : "\\f";
        return;
      }
      break;
    case '<':
    case '>':
    case '&':
      if (how.escapeHtml) {
        appendUnicodeEscape(out, c);
        return;
      }
      break;
    default: break;
  }
  if (c < 0x20)
    appendUnicodeEscape(out, c);
  else
    out += static_cast<char>(c);
}

// Printable ASCII that goes out as it is: the common case, copied in runs rather than byte by byte.
bool isPlain(unsigned char c, JsonEscaping how) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !how.escapeHtml || (c != '<' && c != '>' && c != '&');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping how) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && isPlain(static_cast<unsigned char>(s[run]), how)) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAscii(out, c, how);
      ++i;
      continue;
    }
    const std::size_t n = utf8::ValidSequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      // Skips one byte only, so a valid character after a broken sequence survives: e2 82 7a gives
      // two replacements and z.
      ++i;
      continue;
    }
    const char32_t cp = utf8::Decode(s.substr(i), n);
    if (cp == 0x2028 || cp == 0x2029)
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    else
      out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

}  // namespace tolv::platform
