#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace common {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_lead_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trail_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The byte ranges that may follow a lead byte come from the table of well-formed byte sequences in the
// Unicode Standard (Table 3-7). Narrowing the second byte is what rules out overlongs (E0, F0), surrogates
// (ED) and values above U+10FFFF (F4) without decoding first. With `allow_surrogates`, ED takes the full
// continuation range, which is exactly the generalisation WTF-8 makes.
Utf8Step decode(std::string_view text, std::size_t pos, bool allow_surrogates) {
  constexpr Utf8Step kInvalidByte{kReplacementCharacter, 1, false};
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED && !allow_surrogates) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return kInvalidByte;
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {kReplacementCharacter, i, false};
    const auto byte = static_cast<std::uint8_t>(text[pos + i]);
    const std::uint8_t min = i == 1 ? second_min : 0x80;
    const std::uint8_t max = i == 1 ? second_max : 0xBF;
    // The bytes seen so far are the maximal subpart; the offending byte starts the next step.
    if (byte < min || byte > max) return {kReplacementCharacter, i, false};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length, true};
}

enum class LoneSurrogate { kEncode, kReplace, kReject };

// Returns false only for kReject when a lone surrogate is met.
bool utf16_to_8(std::u16string_view text, LoneSurrogate policy, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (is_lead_surrogate(unit) && i + 1 < text.size() && is_trail_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
      continue;
    }
    if (is_lead_surrogate(unit) || is_trail_surrogate(unit)) {
      if (policy == LoneSurrogate::kReject) return false;
      if (policy == LoneSurrogate::kReplace) unit = kReplacementCharacter;
    }
    append_utf8(out, unit);
  }
  return true;
}

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  code_point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t pos) { return decode(text, pos, /*allow_surrogates=*/false); }

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > kMaxCodePoint) code_point = kReplacementCharacter;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII, most of any source file, are passed eight bytes at a time: the indexer checks every
    // file it reads, and a call per byte showed in its profile.
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    std::uint64_t word;
    while (pos + 8 <= text.size() && (std::memcpy(&word, text.data() + pos, 8), (word & kHighBits) == 0)) pos += 8;
    if (pos == text.size()) break;
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += step.length;
  }
  return out;
}

std::u16string wtf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode(text, pos, /*allow_surrogates=*/true);
    append_utf16(out, step.code_point);
    pos += step.length;
  }
  return out;
}

std::string utf16_to_wtf8(std::u16string_view text) {
  std::string out;
  utf16_to_8(text, LoneSurrogate::kEncode, out);
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  utf16_to_8(text, LoneSurrogate::kReplace, out);
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  if (!utf16_to_8(text, LoneSurrogate::kReject, out)) return std::nullopt;
  return out;
}

#ifdef _WIN32
namespace {
// A copy rather than a cast: wchar_t and char16_t are distinct types even where they share a representation.
std::u16string as_u16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }
}  // namespace

std::wstring wtf8_to_wstring(std::string_view text) {
  const std::u16string units = wtf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}
std::string utf16_to_wtf8(std::wstring_view text) { return utf16_to_wtf8(as_u16(text)); }
std::string utf16_to_utf8_lossy(std::wstring_view text) { return utf16_to_utf8_lossy(as_u16(text)); }
std::optional<std::string> utf16_to_utf8(std::wstring_view text) { return utf16_to_utf8(as_u16(text)); }
#endif

}  // namespace common
