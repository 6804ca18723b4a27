/*
 * Tests for building a Windows child-process command line: quoting one argument, joining
 * arguments, and checking the total length against the 32767 UTF-16 unit limit. The quoting rows
 * follow the rule that backslashes are literal unless a quote follows them. A run of n backslashes
 * before an embedded quote becomes 2n+1, and before the closing quote it becomes 2n. The length
 * rows measure UTF-8 input by the UTF-16 units it becomes, with the terminating NUL counted.
 */
#include "win_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

struct QuoteCase {
  const char* name;
  std::string arg;
  std::string quoted;
};

TEST(QuoteArgumentTest, QuotesOnlyWhatTheChildWouldSplitAndEscapesQuotesAndTheirBackslashes) {
  // Traces: "\\\\\"" is two backslashes and a quote, so the output has 2*2+1 = 5 backslashes
  // before \" inside the quotes. Any embedded quote forces quoting even without a space. Non-ASCII
  // white space such as U+00A0, U+0085, U+3000 and U+2028 forces quoting, while U+200B and the
  // shell characters & | ^ % < > pass unquoted.
  const QuoteCase cases[] = {
      {"plain", "cmd", "cmd"},
      {"switch", "/c", "/c"},
      {"space", "echo hi", "\"echo hi\""},
      {"empty", "", "\"\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"line_feed", "a\nb", "\"a\nb\""},
      {"trailing_backslash_doubled_before_closing_quote", "C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"two_trailing_backslashes_become_four", "a b\\\\", "\"a b\\\\\\\\\""},
      {"quote_and_space", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"quote_without_space", "say\"hi", "\"say\\\"hi\""},
      {"two_backslashes_then_quote_gives_five", "\\\\\"", "\"\\\\\\\\\\\"\""},
      {"inner_backslashes_keep_their_number_quoted", "a\\\\b c", "\"a\\\\b c\""},
      {"backslashes_unquoted", "C:\\dir\\\\file", "C:\\dir\\\\file"},
      {"trailing_backslash_unquoted", "C:\\dir\\", "C:\\dir\\"},
      {"shell_characters_pass", "a&b|c^d%e<f>g", "a&b|c^d%e<f>g"},
      {"no_break_space", "a\u00A0b", "\"a\u00A0b\""},
      {"next_line", "a\u0085b", "\"a\u0085b\""},
      {"ideographic_space", "a\u3000b", "\"a\u3000b\""},
      {"line_separator", "a\u2028b", "\"a\u2028b\""},
      {"zero_width_space_is_not_white_space", "a\u200Bb", "a\u200Bb"},
      {"other_letters", "stra\u00DFe", "stra\u00DFe"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_argument(c.arg), c.quoted);
  }
}

TEST(BuildCommandLineTest, JoinsQuotedArgumentsWithSingleSpaces) {
  std::vector<std::string> args = {"cmd", "/c", "echo hi"};
  EXPECT_EQ(build_command_line(args), "cmd /c \"echo hi\"");
  std::vector<std::string> with_empty = {"prog", "", "x"};
  // An empty argument is kept as "" so the child still sees it, and an empty list joins to the
  // empty string.
  EXPECT_EQ(build_command_line(with_empty), "prog \"\" x");
  EXPECT_EQ(build_command_line({}), "");
}

std::string repeated(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

struct LengthCase {
  const char* name;
  std::string line;
  size_t units;  // with the terminating NUL
  bool fits;
};

TEST(CommandLineLengthTest, CountsUtf16UnitsWithTheTerminatingNulAgainst32767) {
  // Each U+00A0 is one UTF-16 unit, written as three units once quoted, plus one unit for the
  // separating space, which is 4 units per argument. "prog" adds 4 and the NUL 1, so the total is
  // 4 + 60000 + 1 = 60005.
  std::vector<std::string> no_break_spaces(15000, "\u00A0");  // each quoted: three units and a space
  no_break_spaces.insert(no_break_spaces.begin(), "prog");
  const LengthCase cases[] = {
      {"empty", "", 1, true},
      {"ascii_one_under", std::string(32765, 'a'), 32766, true},
      {"ascii_at_the_limit", std::string(32766, 'a'), 32767, true},
      {"ascii_one_over", std::string(32767, 'a'), 32768, false},
      {"three_byte_characters_are_one_unit", repeated("\u3000", 32766), 32767, true},
      {"astral_characters_are_two_units", repeated("\U0001F600", 16383), 32767, true},
      {"astral_pair_crossing_the_limit", repeated("\U0001F600", 16383) + "a", 32768, false},
      {"unpaired_surrogate_is_one_unit", repeated("\xED\xA0\x80", 32766), 32767, true},
      {"quoted_no_break_spaces", build_command_line(no_break_spaces), 4 + 15000 * 4 + 1, false},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_line_units(c.line), c.units);
    auto checked = check_command_line_length(c.line);
    EXPECT_EQ(checked.has_value(), c.fits);
    if (!c.fits) {
      // The error message states the measured count, so a caller can report by how much a line is
      // too long.
      EXPECT_EQ(checked.error().message(), "Command line too long: " + std::to_string(c.units) +
                                               " UTF-16 units with its terminating NUL, more than the Windows "
                                               "limit of 32767");
    }
  }
}

}  // namespace
}  // namespace common
