// UTF-8 checks and the conversions between UTF-8, WTF-8 and UTF-16 that the programs need at the edges:
// Windows hands out arguments, environment values and paths as UTF-16 that may hold unpaired surrogates, and
// WTF-8 keeps such text losslessly in a byte string.
//
//   std::string arg = common::utf16_to_wtf8(argv_w[1]);     // never loses a code unit
//   std::wstring back = common::wtf8_to_wstring(arg);        // identical to argv_w[1]
//   std::cout << common::utf8_lossy(arg);                    // safe to show: U+FFFD for what is not text
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding UTF-8 at a byte position. For a valid character `valid` is true and `length` is its
// encoded size. Otherwise `length` is the size of the maximal subpart of an ill-formed sequence that starts
// there (at least 1), the unit that the Unicode Standard replaces by one U+FFFD, and `code_point` is
// kReplacementCharacter.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
// `pos` must be less than text.size().
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of `code_point`. Surrogates are encoded as three bytes (WTF-8); the caller
// decides whether they may occur. Values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncation.
bool is_valid_utf8(std::string_view text);

// Valid UTF-8 in which each maximal subpart of an ill-formed sequence became one U+FFFD (the Unicode Standard's
// substitution of maximal subparts). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view text);

// WTF-8 -> UTF-16. An encoded lone surrogate becomes that code unit. Bytes that are not WTF-8 become U+FFFD
// per maximal subpart, as in utf8_lossy. WTF-8 never holds a lead surrogate followed by a trail surrogate
// (that pair is written as one 4-byte character); if such input arrives anyway, the two code units are
// emitted as they stand, so they form the pair, and utf16_to_wtf8 of the result gives the 4-byte form.
std::u16string wtf8_to_utf16(std::string_view text);

// UTF-16 -> WTF-8: surrogate pairs combine into 4-byte characters; a lone surrogate becomes its 3-byte form.
// Lossless: wtf8_to_utf16(utf16_to_wtf8(s)) == s for every s.
std::string utf16_to_wtf8(std::u16string_view text);

// UTF-16 -> UTF-8 with each lone surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-16 -> UTF-8, or nothing when `text` holds a lone surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

#ifdef _WIN32
// wchar_t is a UTF-16 code unit on Windows; these take and give the strings Windows APIs use.
std::wstring wtf8_to_wstring(std::string_view text);
std::string utf16_to_wtf8(std::wstring_view text);
std::string utf16_to_utf8_lossy(std::wstring_view text);
std::optional<std::string> utf16_to_utf8(std::wstring_view text);
#endif

}  // namespace common
