// Character properties and case mapping as the Unicode Standard defines them, so that text the
// programs compare or trim behaves the same whichever way it arrived.
//
//   std::string_view word = common::trim_white_space("\u3000Straße\u00A0");   // "Straße"
//   std::string key = common::to_lower_full("ΟΔΟΣ");                         // "οδος" with a final ς
//   if (common::is_white_space(U'\u0085')) { ... }                           // NEL is white space
//   if (common::equals_ascii_ignoring_case(name, "Content-Length")) { ... }   // ASCII letters only
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The Unicode Cased and Case_Ignorable properties, which decide where a word ends for the final sigma.
bool is_cased(char32_t code_point);
bool is_case_ignorable(char32_t code_point);

// Strip White_Space characters from both ends, the start or the end. Trimming stops at the first byte that
// is not part of valid UTF-8; the result is a view into `text`.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// Full lower-casing: the simple mappings of UnicodeData.txt, the unconditional
// ones of SpecialCasing.txt (U+0130 becomes U+0069 U+0307) and the final-sigma rule (Σ becomes ς when a cased
// letter precedes it and none follows, looking past case-ignorable characters, and σ otherwise). Bytes that
// are not part of valid UTF-8 are copied unchanged and end a word for the final-sigma rule.
std::string to_lower_full(std::string_view text);

// ASCII case: A-Z and a-z change, every other byte stays as it is. This is how the names that protocols and
// file systems compare without case are compared (HTTP field names, Git's configuration keys, Windows file
// names and environment variables); these few functions are the only place that knows it.
constexpr char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

// The position of the first C0 control character (U+0000 to U+001F) or DEL in the text, or npos. A path text
// holding one is refused: the system cuts a path at NUL and reads the rest of them as names no user meant.
std::size_t find_control_character(std::string_view text);

// The reason such a text is refused, "holds a control character (U+0009)" for its first one, or nothing; the
// caller puts the name of the path in front, so that every refusal reads alike.
std::optional<std::string> control_character_reason(std::string_view text);

}  // namespace common
