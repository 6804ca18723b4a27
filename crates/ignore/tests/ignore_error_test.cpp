#include "ignore_error.h"

#include <gtest/gtest.h>

namespace ignore {
namespace {

IgnoreError invalid() { return IgnoreError(IgnoreError::InvalidDefinition{}); }

struct TextCase {
  const char* name;
  IgnoreError error;
  std::string display;
  std::string description;
};

TEST(IgnoreErrorTest, MessagesAndDescriptions) {
  const TextCase cases[] = {
      {"invalid_definition", invalid(), "invalid definition (format is type:glob, e.g., html:*.html)",
       "invalid definition"},
      {"unrecognized_type", IgnoreError::UnrecognizedFileType{"rust"}, "unrecognized file type: rust",
       "unrecognized file type"},
      {"unrecognized_type_any_characters", IgnoreError::UnrecognizedFileType{"a b:'c'\n"},
       "unrecognized file type: a b:'c'\n", "unrecognized file type"},
      {"unrecognized_type_empty", IgnoreError::UnrecognizedFileType{""}, "unrecognized file type: ",
       "unrecognized file type"},
      {"glob_with_glob", IgnoreError::Glob{"*.[ch", "unclosed character class; missing ']'"},
       "error parsing glob '*.[ch': unclosed character class; missing ']'", "unclosed character class; missing ']'"},
      {"glob_without_glob", IgnoreError::Glob{std::nullopt, "the set is too large"}, "the set is too large",
       "the set is too large"},
      {"line_number", IgnoreError::with_line_number(7, invalid()),
       "line 7: invalid definition (format is type:glob, e.g., html:*.html)", "invalid definition"},
      {"with_path", IgnoreError::with_path("dir/.ignore", IgnoreError::UnrecognizedFileType{"x"}),
       "dir/.ignore: unrecognized file type: x", "unrecognized file type"},
      {"with_path_not_text", IgnoreError::with_path("a\xFF", invalid()),
       "a\xEF\xBF\xBD: invalid definition (format is type:glob, e.g., html:*.html)", "invalid definition"},
      {"with_depth_is_transparent",
       IgnoreError::with_depth(2, IgnoreError::with_depth(1, IgnoreError::UnrecognizedFileType{"x"})),
       "unrecognized file type: x", "unrecognized file type"},
      {"loop_child_first", IgnoreError::Loop{"/a", "/a/b/c"}, "File system loop found: /a/b/c points to an ancestor /a",
       "file system loop found"},
      {"io", IgnoreError::Io{{2, "The system cannot find the file specified. (os error 2)"}},
       "The system cannot find the file specified. (os error 2)",
       "The system cannot find the file specified. (os error 2)"},
      {"partial_two_lines", IgnoreError::Partial{{invalid(), IgnoreError::UnrecognizedFileType{"x"}}},
       "invalid definition (format is type:glob, e.g., html:*.html)\nunrecognized file type: x", "partial error"},
      {"partial_empty", IgnoreError::Partial{}, "", "partial error"},
      {"nested_everything",
       IgnoreError::with_path("f", IgnoreError::with_line_number(3, IgnoreError::Partial{{invalid()}})),
       "f: line 3: invalid definition (format is type:glob, e.g., html:*.html)", "partial error"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.name;
    EXPECT_EQ(c.error.description(), c.description) << c.name;
    EXPECT_EQ(c.error.to_error().message(), c.display) << c.name;
  }
}

TEST(IgnoreErrorTest, DebugForms) {
  struct Case {
    const char* name;
    IgnoreError error;
    std::string debug;
  };
  const Case cases[] = {
      {"unit", invalid(), "InvalidDefinition"},
      {"tuple", IgnoreError::UnrecognizedFileType{"say \"hi\"\\\t"},
       "UnrecognizedFileType(\"say \\\"hi\\\"\\\\\\t\")"},
      {"glob_present", IgnoreError::Glob{"[", "bad"}, "Glob { glob: Some(\"[\"), err: \"bad\" }"},
      {"glob_absent", IgnoreError::Glob{std::nullopt, "bad"}, "Glob { glob: None, err: \"bad\" }"},
      {"nested", IgnoreError::with_line_number(7, IgnoreError::with_depth(1, invalid())),
       "WithLineNumber { line: 7, err: WithDepth { depth: 1, err: InvalidDefinition } }"},
      {"path_and_loop", IgnoreError::with_path("a\\b", IgnoreError::Loop{"/x", "/x/y"}),
       "WithPath { path: \"a\\\\b\", err: Loop { ancestor: \"/x\", child: \"/x/y\" } }"},
      {"partial", IgnoreError::Partial{{invalid(), IgnoreError::UnrecognizedFileType{"x"}}},
       "Partial([InvalidDefinition, UnrecognizedFileType(\"x\")])"},
      {"partial_empty", IgnoreError::Partial{}, "Partial([])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug) << c.name;
}

TEST(IgnoreErrorTest, AlternateDebugFormNestsByFourSpaces) {
  const IgnoreError e = IgnoreError::Partial{
      {IgnoreError::with_line_number(7, invalid()), IgnoreError::Glob{"[", "bad"}}};
  EXPECT_EQ(e.debug(/*alternate=*/true),
            "Partial(\n"
            "    [\n"
            "        WithLineNumber {\n"
            "            line: 7,\n"
            "            err: InvalidDefinition,\n"
            "        },\n"
            "        Glob {\n"
            "            glob: Some(\n"
            "                \"[\",\n"
            "            ),\n"
            "            err: \"bad\",\n"
            "        },\n"
            "    ],\n"
            ")");
}

TEST(IgnoreErrorTest, CopiesOwnTheirInnerErrors) {
  IgnoreError original = IgnoreError::with_path("p", IgnoreError::with_line_number(1, invalid()));
  const IgnoreError copy = original;
  original = IgnoreError::UnrecognizedFileType{"gone"};
  EXPECT_EQ(copy.display(), "p: line 1: invalid definition (format is type:glob, e.g., html:*.html)");
  EXPECT_EQ(original.display(), "unrecognized file type: gone");
}

}  // namespace
}  // namespace ignore
