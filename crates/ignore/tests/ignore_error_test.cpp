/*
 * Checks IgnoreError::debug against exact strings. Unit variants print bare, a single-field
 * variant wraps an escaped quoted string, and Glob prints a struct form. Quotes, backslashes,
 * control characters and bytes that are not valid text each get their own escape.
 */
#include "ignore_error.h"

#include <gtest/gtest.h>

namespace ignore {
namespace {

TEST(IgnoreErrorTest, DebugForms) {
  struct Case {
    const char* name;
    IgnoreError error;
    std::string debug;
  };
  // The length 9 given to std::string keeps the embedded '\0' and the bytes after it.
  const Case cases[] = {
      {"unit", IgnoreError::InvalidDefinition{}, "InvalidDefinition"},
      {"tuple", IgnoreError::UnrecognizedFileType{"say \"hi\"\\\t"}, "UnrecognizedFileType(\"say \\\"hi\\\"\\\\\\t\")"},
      {"tuple_empty", IgnoreError::UnrecognizedFileType{""}, "UnrecognizedFileType(\"\")"},
      {"controls_and_bytes_not_text", IgnoreError::UnrecognizedFileType{std::string("a\0\x01\r\n\x1f\xC2\x85\xFF", 9)},
       "UnrecognizedFileType(\"a\\0\\u{1}\\r\\n\\u{1f}\\u{85}\\xFF\")"},
      {"glob", IgnoreError::Glob{"[", "bad"}, "Glob { glob: Some(\"[\"), err: \"bad\" }"},
      {"glob_as_the_compiler_words_it", IgnoreError::Glob{"*.[ch", "unclosed character class; missing ']'"},
       "Glob { glob: Some(\"*.[ch\"), err: \"unclosed character class; missing ']'\" }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug) << c.name;
}

}  // namespace
}  // namespace ignore
