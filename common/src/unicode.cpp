/*
 * Answers Unicode property questions by binary search over sorted tables, trims white space from
 * either end and lower-cases text in one pass over its UTF-8. For each decoded character,
 * to_lower_full chooses, in order: a plain copy of invalid bytes, the final-sigma rule, a
 * multi-character expansion, or the one-to-one mapping from the run table. Backward walks go
 * through previous_char_start, which accepts only a valid character ending exactly at the given
 * offset.
 */
#include "unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "hex.h"
#include "utf8.h"

namespace common {
namespace {

// Both ends are inclusive. in_ranges finds a range by its first value alone, so each table must be
// sorted by first with no overlaps.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct LowerRun {
  char32_t first;
  std::uint16_t count;
  std::uint8_t stride;
  std::int32_t delta;
};

// Unused trailing slots of `to` hold 0, and to_lower_full skips them.
struct LowerExpansion {
  char32_t from;
  char32_t to[3];
};

#include "unicode_tables.inc"

constexpr char32_t kCapitalSigma = U'\u03A3';
constexpr char32_t kSmallSigma = U'\u03C3';
constexpr char32_t kFinalSigma = U'\u03C2';

// upper_bound finds the first range that starts after code_point. The range just before it is the
// only candidate, and the point lies in it unless it is past that range's last.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t code_point) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), code_point,
                             [](char32_t cp, const CodePointRange& range) { return cp < range.first; });
  return it != ranges.begin() && code_point <= std::prev(it)->last;
}

char32_t simple_lower(char32_t code_point) {
  const std::span<const LowerRun> runs = kLowerRuns;
  auto it = std::upper_bound(runs.begin(), runs.end(), code_point,
                             [](char32_t cp, const LowerRun& run) { return cp < run.first; });
  if (it == runs.begin()) return code_point;
  const LowerRun& run = *std::prev(it);
  const char32_t offset = code_point - run.first;
  // Only code points on the run's stride grid and within count steps change. With first 0x100,
  // stride 2 and count 3, 0x104 has offset 4, which is step 2, so it maps to 0x104 + delta; 0x103
  // (odd offset) and 0x106 (step 3) stay as they are.
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return code_point;
  return static_cast<char32_t>(static_cast<std::int64_t>(code_point) + run.delta);
}

const LowerExpansion* find_expansion(char32_t code_point) {
  const std::span<const LowerExpansion> expansions = kLowerExpansions;
  auto it = std::lower_bound(expansions.begin(), expansions.end(), code_point,
                             [](const LowerExpansion& e, char32_t cp) { return e.from < cp; });
  return it != expansions.end() && it->from == code_point ? &*it : nullptr;
}

// The start of the character that ends just before `end`, if the bytes there are one valid character.
std::optional<std::size_t> previous_char_start(std::string_view text, std::size_t end) {
  constexpr std::size_t kMaxUtf8Length = 4;
  std::size_t start = end;
  // Steps back over at most four bytes and stops at the first one that is not a continuation byte
  // (10xxxxxx); that byte is then decoded forward.
  while (start > 0 && end - start < kMaxUtf8Length) {
    --start;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return std::nullopt;
  const Utf8Step step = decode_utf8(text, start);
  // A stray continuation byte, or a character whose decoded length falls short of end, gives
  // nothing, so invalid bytes stop every backward walk.
  if (!step.valid || start + step.length != end) return std::nullopt;
  return start;
}

// Skip case-ignorable characters, then ask whether the next one is cased.
bool cased_before(std::string_view text, std::size_t end) {
  // The walk ends with false at the start of the text or at invalid bytes.
  while (auto start = previous_char_start(text, end)) {
    const char32_t cp = decode_utf8(text, *start).code_point;
    if (!is_case_ignorable(cp)) return is_cased(cp);
    end = *start;
  }
  return false;
}

bool cased_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    // Invalid bytes end the word, so no cased letter follows.
    if (!step.valid) return false;
    if (!is_case_ignorable(step.code_point)) return is_cased(step.code_point);
    pos += step.length;
  }
  return false;
}

}  // namespace

bool is_white_space(char32_t code_point) { return in_ranges(kWhiteSpace, code_point); }
bool is_cased(char32_t code_point) { return in_ranges(kCased, code_point); }
bool is_case_ignorable(char32_t code_point) { return in_ranges(kCaseIgnorable, code_point); }

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid || !is_white_space(step.code_point)) break;
    pos += step.length;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (auto start = previous_char_start(text, end)) {
    if (!is_white_space(decode_utf8(text, *start).code_point)) break;
    end = *start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid) {
      // step.length covers the invalid bytes decode_utf8 consumed, so they are copied unchanged.
      out.append(text.substr(pos, step.length));
    } else if (step.code_point == kCapitalSigma) {
      // In "ΟΔΟΣ" a cased Ο precedes Σ and nothing follows it, so it becomes ς; in "ΣΑ" nothing
      // cased precedes, so it becomes σ.
      const bool word_final = cased_before(text, pos) && !cased_after(text, pos + step.length);
      append_utf8(out, word_final ? kFinalSigma : kSmallSigma);
    } else if (const LowerExpansion* expansion = find_expansion(step.code_point)) {
      for (char32_t cp : expansion->to) {
        if (cp != 0) append_utf8(out, cp);
      }
    } else {
      append_utf8(out, simple_lower(step.code_point));
    }
    pos += step.length;
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_upper_ascii(c);
  return out;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return to_lower_ascii(x) == to_lower_ascii(y); });
}

std::size_t find_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return i;
  }
  return std::string_view::npos;
}

std::optional<std::string> control_character_reason(std::string_view text) {
  const std::size_t at = find_control_character(text);
  if (at == std::string_view::npos) return std::nullopt;
  const auto c = static_cast<unsigned char>(text[at]);
  // Two upper-case hex digits of the byte: a tab gives "U+0009".
  return std::string("holds a control character (U+00") + upper_hex_digit(c >> 4) + upper_hex_digit(c) + ")";
}

}  // namespace common
