/*
 * Checks two pure helpers of the process module against fixed expectations: how a child
 * environment becomes a UTF-16 block of name=value entries, sorted case-insensitively with raw
 * units breaking ties and ended by two NULs, and how a failed process start is turned into one
 * diagnostic line.
 */
#include "win32/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox {
namespace {

struct BlockCase {
  const char* name;
  ChildEnv env;
  std::u16string block;
};

TEST(EnvironmentBlockTest, SortsCaseInsensitivelyThenByRawBytesAndEndsWithTwoNuls) {
  using namespace std::string_literals;
  // Names are compared lowered first, so "_X" comes before "A": '_' is 0x5F, below 'a' at 0x61
  // though above 'A' at 0x41. Names equal once lowered, such as PATH and Path or Ä and ä, fall
  // back to raw units, where 0x41 precedes 0x61 and 0xC4 precedes 0xE4.
  const BlockCase cases[] = {
      {"case_variants_stand_together_upper_first", {{"Path", "1"}, {"PATH", "2"}, {"apple", "3"}},
       u"apple=3\0PATH=2\0Path=1\0\0"s},
      {"underscore_sorts_before_letters_once_lowered", {{"_X", "u"}, {"A", "a"}, {"a_", "b"}},
       u"_X=u\0A=a\0a_=b\0\0"s},
      {"empty_value", {{"E", ""}}, u"E=\0\0"s},
      {"value_with_equals_and_unicode", {{"K", "a=b\u00E9"}}, u"K=a=b\u00E9\0\0"s},
      {"non_ascii_name_by_its_lower_case", {{"\u00C4", "x"}, {"b", "y"}, {"\u00E4", "z"}},
       u"b=y\0\u00C4=x\0\u00E4=z\0\0"s},
      {"prefix_sorts_first", {{"PATHEXT", "1"}, {"PATH", "2"}}, u"PATH=2\0PATHEXT=1\0\0"s},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_environment_block(c.env), c.block);
  }
}

TEST(EnvironmentBlockTest, KeepsUnpairedSurrogatesOfWtf8Values) {
  ChildEnv env = {{"V", "\xED\xA0\x80"}};  // WTF-8 for a lone U+D800
  std::u16string expected = u"V=";
  expected.push_back(u'\xD800');
  expected.push_back(u'\0');
  expected.push_back(u'\0');
  EXPECT_EQ(build_environment_block(env), expected);
}

TEST(CreateProcessFailureLineTest, NamesCodeTextDirectoryCommandBlockLengthAndFlags) {
  EXPECT_EQ(create_process_failure_line(2, "The system cannot find the file specified.", "C:\\w", "nope \"a b\"", 42),
            "CreateProcessAsUserW failed: 2 (The system cannot find the file specified.) | cwd=C:\\w | "
            "cmd=nope \"a b\" | env_u16_len=42 | si_flags=256");
}

}  // namespace
}  // namespace sandbox
