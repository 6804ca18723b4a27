/*
 * Table-driven checks of the Unicode helpers in unicode.h: the White_Space property, trimming at
 * either or both ends of UTF-8 text, full lowercasing with the Greek final-sigma rule, ASCII-only
 * case changes and comparison, and the search for C0 and DEL control characters. Each row carries
 * a name that gtest prints beside a failed expectation, so every row runs and reports on its own.
 * Several tables mix in ill-formed bytes to pin down how each function treats text that is not
 * UTF-8.
 */
#include "unicode.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// One expected White_Space verdict for a single code point.
struct PropertyCase {
  const char* name;
  char32_t code_point;
  bool white_space;
};

TEST(UnicodeTest, WhiteSpaceProperty) {
  // The false rows are characters that look blank but are outside White_Space: U+200B, U+180E and
  // U+FEFF. NUL and U+10FFFF test both ends of the code-point range.
  const PropertyCase cases[] = {
      {"tab", U'\t', true},
      {"space", U' ', true},
      {"next line U+0085", U'\u0085', true},
      {"no-break space U+00A0", U'\u00A0', true},
      {"ogham space mark U+1680", U'\u1680', true},
      {"hair space U+200A", U'\u200A', true},
      {"paragraph separator U+2029", U'\u2029', true},
      {"ideographic space U+3000", U'\u3000', true},
      {"nul", U'\0', false},
      {"letter", U'a', false},
      {"zero width space U+200B", U'\u200B', false},
      {"mongolian vowel separator U+180E", U'\u180E', false},
      {"byte order mark U+FEFF", U'\uFEFF', false},
      {"highest code point", U'\U0010FFFF', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.code_point), c.white_space) << c.name;
  }
}

// The expected result of trimming both ends, only the start and only the end of the same text, so
// the three functions are checked against each other on every row.
struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view both;
  std::string_view start;
  std::string_view end;
};

TEST(UnicodeTest, Trim) {
  // Trimming decodes whole characters: U+3000, U+00A0, U+0085 and U+2029 are removed as multi-byte
  // sequences. Trace of the truncated row " x \xC2": the start trim drops the space before x. The
  // end trim meets the lone C2 first and stops, so the result keeps even the space in front of it.
  const TrimCase cases[] = {
      {"ascii", " \t a b \r\n", "a b", "a b \r\n", " \t a b"},
      {"ideographic and no-break space", "\u3000x\u00A0", "x", "x\u00A0", "\u3000x"},
      {"next line and paragraph separator", "\u0085x\u2029", "x", "x\u2029", "\u0085x"},
      {"zero width space is kept", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"only white space", " \u3000\t", "", "", ""},
      {"empty", "", "", "", ""},
      // A lone A0 byte is not U+00A0; trimming stops at bytes that are not text.
      {"invalid byte stops trimming", "\xA0 x \xA0", "\xA0 x \xA0", "\xA0 x \xA0", "\xA0 x \xA0"},
      {"truncated character at the end", " x \xC2", "x \xC2", "x \xC2", " x \xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.both) << c.name;
    EXPECT_EQ(trim_start_white_space(c.text), c.start) << c.name;
    EXPECT_EQ(trim_end_white_space(c.text), c.end) << c.name;
  }
}

// Input and expected full-lowercase output; the final-sigma test reuses this type.
struct LowerCase {
  const char* name;
  std::string_view text;
  std::string_view lower;
};

TEST(UnicodeTest, ToLowerFull) {
  // Lowercasing can change the byte length. U+0130 (two bytes) becomes "i" plus U+0307 (three
  // bytes in all), and the Kelvin sign (three bytes) becomes the one byte "k". U+00DF has no
  // lowercase change, and U+1E9E maps to it. In the last row, the bytes FF and C3 are copied
  // through unchanged while the letters around them are still lowered.
  const LowerCase cases[] = {
      {"ascii", "HeLLo, World 42", "hello, world 42"},
      {"dotted capital I expands", "\u0130stanbul", "i\u0307stanbul"},
      {"latin-1", "\u00C0\u00C9\u00DE", "\u00E0\u00E9\u00FE"},
      {"sharp s stays", "\u00DF", "\u00DF"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"title-case digraph", "\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},
      {"kelvin sign", "\u212A", "k"},
      {"cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442"},
      {"armenian", "\u0531\u0532", "\u0561\u0562"},
      {"georgian mtavruli", "\u1C90", "\u10D0"},
      {"greek with prosgegrammeni", "\u1F88", "\u1F80"},
      {"deseret, four bytes", "\U00010400", "\U00010428"},
      {"han unchanged", "\u6F22\u5B57", "\u6F22\u5B57"},
      {"invalid bytes kept", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_full(c.text), c.lower) << c.name;
  }
}

TEST(UnicodeTest, FinalSigma) {
  const LowerCase cases[] = {
      {"word final", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"alone", "\u03A3", "\u03C3"},
      {"word initial", "\u03A3\u0391", "\u03C3\u03B1"},
      {"medial", "\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
      {"two words", "\u0391\u03A3 \u0392\u03A3", "\u03B1\u03C2 \u03B2\u03C2"},
      {"followed by a digit", "\u0391\u03A31", "\u03B1\u03C21"},
      // U+0027 and U+0301 are case-ignorable: the rule looks past them on both sides.
      {"apostrophe before", "\u0391'\u03A3", "\u03B1'\u03C2"},
      {"apostrophe then a letter after", "\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
      {"combining accent after", "\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},
      {"only ignorable before", "'\u03A3", "'\u03C3"},
      {"small sigma untouched", "\u03B1\u03C3", "\u03B1\u03C3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_full(c.text), c.lower) << c.name;
  }
}

TEST(UnicodeTest, ToLowerAsciiTouchesOnlyAsciiLetters) {
  // '@' and '[' sit just outside A..Z, and '`' sits just before a..z, so these rows pin the exact
  // letter bounds.
  EXPECT_EQ(to_lower_ascii("ABC-xyz_09@[`"), "abc-xyz_09@[`");
  EXPECT_EQ(to_lower_ascii("\u00C0\u0130\u03A3Z"), "\u00C0\u0130\u03A3z");
}

TEST(UnicodeTest, AsciiCaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(to_upper_ascii("abc-XYZ_09@[`{"), "ABC-XYZ_09@[`{");
  EXPECT_EQ(to_upper_ascii("\u00E0\u0131\u03C3z"), "\u00E0\u0131\u03C3Z");
  // Walks all 256 byte values. Only the 52 ASCII letters may change under either function, and the
  // string overloads must agree byte for byte with the char overloads, including the bytes above
  // 0x7F.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    EXPECT_EQ(to_lower_ascii(c) != c || to_upper_ascii(c) != c, letter) << i;
    EXPECT_EQ(to_lower_ascii(std::string(1, c)), std::string(1, to_lower_ascii(c))) << i;
    EXPECT_EQ(to_upper_ascii(std::string(1, c)), std::string(1, to_upper_ascii(c))) << i;
  }
}

TEST(UnicodeTest, EqualsAsciiIgnoringCase) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // '@' and '`', '[' and '{', and the second UTF-8 bytes of É and é (89, A9) each differ only in
  // the 0x20 bit, like an upper and a lower ASCII letter. These rows check that only ASCII letters
  // are folded.
  const Case cases[] = {
      {"same", "content-length", "content-length", true},
      {"letters differ in case", "Content-Length", "cONTENT-lENGTH", true},
      {"empty", "", "", true},
      {"prefix", "chunked", "chunk", false},
      {"other letter", "host", "hosts", false},
      {"at and backquote are no letters", "@`", "`@", false},
      {"bracket is not a case of brace", "[", "{", false},
      {"non-ASCII letters keep their case", "\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equals_ascii_ignoring_case(c.a, c.b), c.equal) << c.name;
    // Each pair is also compared in reverse order, so the result must not depend on argument
    // order.
    EXPECT_EQ(equals_ascii_ignoring_case(c.b, c.a), c.equal) << c.name;
  }
}

TEST(UnicodeTest, FindControlCharacterFindsC0AndDelOnly) {
  using namespace std::string_view_literals;
  // The result is the byte offset of the first byte in U+0000..U+001F or U+007F, or npos when
  // there is none; backslashes are ordinary bytes.
  EXPECT_EQ(find_control_character("C:\\w\\sub"), std::string_view::npos);
  // The sv literal keeps the embedded NUL in the view. A plain literal turned into a string_view
  // would end at the NUL.
  EXPECT_EQ(find_control_character("..\0x"sv), 2u);
  EXPECT_EQ(find_control_character("a\tb"), 1u);
  EXPECT_EQ(find_control_character("a\x7F"), 1u);
  EXPECT_EQ(find_control_character("\u0085\u00A0\u3000"), std::string_view::npos);  // C1 and wide spaces are names
}

TEST(UnicodeTest, ControlCharacterReasonNamesTheFirstOne) {
  using namespace std::string_view_literals;
  // nullopt when the text holds no control character. Otherwise the message names the first one as
  // U+ and four hex digits, so "a\x1F\x7F" reports U+001F.
  EXPECT_EQ(control_character_reason("C:\\w\\sub"), std::nullopt);
  EXPECT_EQ(control_character_reason("..\0\t"sv), "holds a control character (U+0000)");
  EXPECT_EQ(control_character_reason("a\x1F\x7F"), "holds a control character (U+001F)");
  EXPECT_EQ(control_character_reason("a\x7F"), "holds a control character (U+007F)");
}

}  // namespace
}  // namespace common
