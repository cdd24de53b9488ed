/*
 * Measures and decodes the UTF-8 sequence at the start of a view. Decode checks nothing itself, so
 * its n must be a nonzero result of ValidSequenceLength for the same text.
 */
#include "platform/utf8.h"

namespace tolv::platform::utf8 {

namespace {
bool isContinuation(unsigned c) {
  return (c & 0xC0) == 0x80;
}
}  // namespace

std::size_t ValidSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  // A byte past the end reads as 0, which is no continuation byte, so a truncated sequence fails
  // the range checks below.
  auto at = [&](std::size_t i) -> unsigned char {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  const unsigned char b1 = at(1);
  // Ranges of the second byte follow the table of well-formed sequences in the Unicode standard.
  if (b0 >= 0xC2 && b0 <= 0xDF) return isContinuation(b1) ? 2U : 0U;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0 a lower second byte would be an overlong form; after ED a higher one would give a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return (b1 >= lo && b1 <= hi && isContinuation(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return (b1 >= lo && b1 <= hi && isContinuation(at(2)) && isContinuation(at(3))) ? 4 : 0;
  }
  return 0;
}

char32_t Decode(std::string_view s, std::size_t n) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: return b(0);
    // For C2 A0 this is (0x02 << 6) | 0x20, which is U+00A0.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace tolv::platform::utf8
