/*
 * Decodes, validates and re-encodes UTF-8 using the well-formed byte ranges of Unicode.
 * sequence_length is the single gate: it returns either a sequence's full length or the length of
 * its maximal ill-formed prefix. next_code_point uses both results, and is_valid_utf8 uses only
 * success. utf8_lossy feeds next_code_point into append_utf8 and is the only step that allocates.
 */
#include "utf8_text.h"

namespace ignore {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  // `i` must be below s.size(); the loops of is_valid_utf8 and utf8_lossy keep it there.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // Lead bytes C0 and C1 could only encode ASCII overlong, so they fall to the error branch along
  // with 80–BF and F5–FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // For truncated input, bad counts the lead byte and the valid continuation bytes so far. For
    // example, "\xE2\x82" at the end gives bad = 2, and one U+FFFD covers both bytes.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // For example, "\xE2\x41" fails at k = 1, so only the lead is replaced and 'A' decodes next.
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(s, i, bad);
  if (n == 0) {
    i += bad;
    return kReplacementCharacter;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  i += n;
  switch (n) {
    case 1:
      return p[0];
    case 2:
      // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // Each ill-formed prefix of 1 to 3 bytes becomes the 3-byte U+FFFD, so the output is never
  // shorter than the input.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) append_utf8(out, next_code_point(s, i));
  return out;
}

// For example, U+FFFD takes the three-byte branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace ignore
