// UTF-8 steps the file-type module needs on every call of a matcher, so they allocate nothing.
//
//   std::size_t i = 0;
//   while (i < s.size()) { char32_t c = next_code_point(s, i); ... }   // invalid bytes come back as U+FFFD
//   if (!is_valid_utf8(name)) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ignore {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at `i` and moves `i` past it. A byte that does not start a well-formed sequence
// (overlong forms and surrogates included) yields U+FFFD and moves `i` by the length of the maximal ill-formed
// prefix, so that replacing each such prefix gives the usual lossy text.
char32_t next_code_point(std::string_view s, std::size_t& i);

bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

void append_utf8(std::string& out, char32_t c);

}  // namespace ignore
