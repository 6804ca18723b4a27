/*
 * Tests the UTF-8 helpers: strict validation, lossy repair that writes one U+FFFD per maximal
 * ill-formed subpart, and conversions between UTF-16 and UTF-8 or WTF-8. WTF-8 also stores lone
 * surrogates as three-byte forms. The validity rows sit on each edge of the encoding: the lowest
 * and highest code point of each length, the surrogate gap, overlong forms, values above U+10FFFF
 * and truncations. Each UTF-16 row goes through all four conversions, so the WTF-8 round trip and
 * the agreement between the strict and lossy conversions are checked together. A Windows-only test
 * repeats the conversions on wide strings.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace common {
namespace {

constexpr std::string_view kR = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Joins pieces into one string, so that expected outputs can be spelled as runs of text and kR.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Code units spelled as numbers: literals cannot portably hold lone surrogates.
std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

// Bytes with the verdict is_valid_utf8 must give for them.
struct ValidityCase {
  const char* name;
  std::string_view bytes;
  bool valid;
};

TEST(Utf8Test, Validation) {
  const ValidityCase cases[] = {
      {"empty", "", true},
      {"ascii with nul", std::string_view("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"lowest two-byte U+0080", "\xC2\x80", true},
      {"highest two-byte U+07FF", "\xDF\xBF", true},
      {"lowest three-byte U+0800", "\xE0\xA0\x80", true},
      {"just below surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"just above surrogates U+E000", "\xEE\x80\x80", true},
      {"lowest four-byte U+10000", "\xF0\x90\x80\x80", true},
      {"highest U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong two-byte C0", "\xC0\xAF", false},
      {"overlong two-byte C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong three-byte U+07FF", "\xE0\x9F\xBF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", false},
      {"lead surrogate U+D800", "\xED\xA0\x80", false},
      {"trail surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair as two 3-byte forms", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"above U+10FFFF via F4", "\xF4\x90\x80\x80", false},
      {"above U+10FFFF via F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
      {"truncated two-byte", "\xC3", false},
      {"truncated three-byte", "\xE2\x82", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"truncated before ascii", "\xE2\x82" "A", false},
      {"lone continuation", "\x80", false},
      {"invalid after valid text", "caf\xC3\xA9\xC3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    // ASCII is checked eight bytes at a time: the same verdict wherever the sequence falls in those blocks.
    for (std::size_t before = 0; before <= 17; ++before) {
      // With after at 7, 8 and 9 the trailing padding ends just before, on or just after an
      // eight-byte boundary. The before counts 0..17 shift the sequence through two whole blocks
      // and one more byte. For example, before = 7 puts the sequence's first byte at offset 7, the
      // last byte of the first block.
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        // Building from the string_view with its length keeps the embedded NUL of the "ascii with
        // nul" row.
        const std::string padded = std::string(before, 'a') + std::string(c.bytes) + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(padded), c.valid) << c.name << " after " << before << " and before " << after;
      }
    }
  }
}

// Expected output is a std::string because most rows build it with cat.
struct LossyCase {
  const char* name;
  std::string_view bytes;
  std::string expected;
};

TEST(Utf8Test, LossyReplacesEachMaximalSubpart) {
  // Traces: F1 80 80 is a valid start of a four-byte sequence cut short by "A", so it is one
  // subpart and one U+FFFD. ED admits only 80..9F as its second byte, so in ED A0 80 every byte is
  // its own subpart, giving three replacements. C0 never starts a character, so C0 AF gives two.
  const LossyCase cases[] = {
      {"valid text unchanged", "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80"},
      // F0 80 can never start a character, so F0 alone is a subpart and each 80 is another.
      {"F0 with an overlong second byte", "\xF0\x80\x80", cat({kR, kR, kR})},
      {"truncated four-byte then ascii", "\xF1\x80\x80" "A", cat({kR, "A"})},
      {"truncated at the end", "ab\xE2\x82", cat({"ab", kR})},
      {"truncated then a valid character", "\xE2\x82\xE2\x82\xAC", cat({kR, "\xE2\x82\xAC"})},
      {"overlong two-byte", "\xC0\xAF", cat({kR, kR})},
      {"encoded surrogate", "\xED\xA0\x80", cat({kR, kR, kR})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", cat({kR, kR, kR, kR})},
      {"stray continuations", "\x80\xBF", cat({kR, kR})},
      {"text around a cut sequence", "Hello \xF0\x90\x80World", cat({"Hello ", kR, "World"})},
      // The worked example of the Unicode Standard, chapter 3, "U+FFFD Substitution of Maximal Subparts".
      {"Unicode standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       cat({"a", kR, kR, kR, "b", kR, "c", kR, kR, "d"})},
  };
  for (const auto& c : cases) {
    const std::string out = utf8_lossy(c.bytes);
    EXPECT_EQ(out, c.expected) << c.name;
    // Whatever the input, the repaired text must pass strict validation.
    EXPECT_TRUE(is_valid_utf8(out)) << c.name;
  }
}

// One UTF-16 input with its WTF-8 form and its lossy UTF-8 form.
struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string wtf8;
  std::string lossy;  // also the strict result when `paired` is true
  bool paired;        // no lone surrogates
};

TEST(Utf8Test, Utf16ConversionsAndWtf8RoundTrip) {
  // Traces: a lone surrogate becomes its three-byte form in WTF-8 and U+FFFD in lossy output. The
  // reversed pair is two lone surrogates. In "two leads then a trail", the first D800 is alone and
  // the second pairs with DC00 into U+10000 (F0 90 80 80).
  const Utf16Case cases[] = {
      {"empty", u"", "", "", true},
      {"bmp text", u"a\u00E9\u20AC\uFFFF", "a\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", "a\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF",
       true},
      {"surrogate pair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"lone lead", units({0xD800}), "\xED\xA0\x80", std::string(kR), false},
      {"lone trail", units({0xDFFF}), "\xED\xBF\xBF", std::string(kR), false},
      {"lead before a non-surrogate", units({'a', 0xD800, 'b'}), "a\xED\xA0\x80" "b", cat({"a", kR, "b"}), false},
      {"reversed pair", units({0xDE00, 0xD83D}), "\xED\xB8\x80\xED\xA0\xBD", cat({kR, kR}), false},
      {"two leads then a trail", units({0xD800, 0xD800, 0xDC00}), "\xED\xA0\x80\xF0\x90\x80\x80",
       cat({kR, "\xF0\x90\x80\x80"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_wtf8(c.utf16), c.wtf8) << c.name;
    // Every row, lone surrogates included, must come back to the same code units from its WTF-8
    // form.
    EXPECT_EQ(wtf8_to_utf16(c.wtf8), c.utf16) << c.name;
    EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.lossy) << c.name;
    const auto strict = utf16_to_utf8(c.utf16);
    // The strict conversion gives a value exactly when the input has no lone surrogate, and that
    // value must equal the lossy result.
    EXPECT_EQ(strict.has_value(), c.paired) << c.name;
    if (c.paired && strict) {
      EXPECT_EQ(*strict, c.lossy) << c.name;
    }
  }
}

TEST(Utf8Test, Wtf8ToUtf16OfInputThatIsNotWtf8) {
  // Ill-formed bytes follow the lossy rule, one U+FFFD per maximal subpart.
  EXPECT_EQ(wtf8_to_utf16("a\xFF" "b"), (units({'a', 0xFFFD, 'b'})));
  EXPECT_EQ(wtf8_to_utf16("\xF0\x80\x80"), (units({0xFFFD, 0xFFFD, 0xFFFD})));
  EXPECT_EQ(wtf8_to_utf16("\xE2\x82"), (units({0xFFFD})));
  // A pair spelled as two surrogate forms is passed through as the pair it spells.
  const std::u16string pair = wtf8_to_utf16("\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(pair, (units({0xD83D, 0xDE00})));
  // Converting the decoded pair back yields the four-byte form, not the six bytes it was read
  // from.
  EXPECT_EQ(utf16_to_wtf8(pair), "\xF0\x9F\x98\x80");
}

#ifdef _WIN32
TEST(Utf8Test, WideStringOverloads) {
  // wchar_t is 16 bits on Windows, so this holds 'a', a lone lead and then a valid pair.
  const std::wstring wide = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xD83D),
                             static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(utf16_to_wtf8(wide), "a\xED\xA0\x80\xF0\x9F\x98\x80");
  EXPECT_EQ(wtf8_to_wstring(utf16_to_wtf8(wide)), wide);
  EXPECT_EQ(utf16_to_utf8_lossy(wide), cat({"a", kR, "\xF0\x9F\x98\x80"}));
  // The lone D800 makes the strict conversion give no value.
  EXPECT_FALSE(utf16_to_utf8(wide));
  EXPECT_EQ(utf16_to_utf8(std::wstring_view(L"\u00E9")), "\xC3\xA9");
}
#endif

}  // namespace
}  // namespace common
