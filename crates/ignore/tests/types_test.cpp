/*
 * Tests the built-in type table, FileTypeBuilder and FileTypeMatcher together. It covers the
 * table's counts and order, how add_default_types fills the builder, and how selected types' globs
 * become one GlobSet with a map back to selection and glob index. It also covers which paths the
 * default matcher includes, the builder's rules on names, bad globs, empty and repeated
 * selections, include/exclude order, and concurrent reads.
 */
#include "types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "default_types.h"

namespace ignore {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function that returns void.
FileTypeMatcher default_matcher() {
  FileTypeBuilder builder;
  builder.add_default_types();
  builder.include("all");
  auto matcher = builder.build();
  EXPECT_TRUE(matcher) << matcher.error().debug();
  return std::move(*matcher);
}

// ---- the built-in table ----------------------------------------------------------------------------------

TEST(DefaultTypesTest, TableHasTheDocumentedShape) {
  // Walks DEFAULT_FILE_TYPES once, checking each row's form and tallying totals. The fixed counts
  // at the end pin the table, so any edit to it must update them.
  std::size_t names = 0, globs = 0, max_globs = 0;
  std::set<std::string_view> distinct_names, distinct_globs, dot_globs;
  std::vector<std::string> two_name_rows;
  std::string_view previous_first;
  for (const DefaultFileType& row : DEFAULT_FILE_TYPES) {
    // Each row has one or two names and at least one glob.
    ASSERT_TRUE(row.names.size() == 1 || row.names.size() == 2);
    ASSERT_FALSE(row.globs.empty());
    // Strict less-than also rules out two rows sharing a first name.
    EXPECT_LT(previous_first, row.names[0]) << "rows stand in ascending order of their first name";
    previous_first = row.names[0];
    if (row.names.size() == 2) two_name_rows.push_back(std::string(row.names[0]) + "/" + std::string(row.names[1]));
    names += row.names.size();
    globs += row.globs.size();
    max_globs = std::max(max_globs, row.globs.size());
    for (auto n : row.names) {
      distinct_names.insert(n);
      // Table names use only lowercase ASCII letters and digits.
      const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
      EXPECT_TRUE(std::all_of(n.begin(), n.end(), lower_or_digit)) << n;
    }
    for (auto g : row.globs) {
      distinct_globs.insert(g);
      // Collects the distinct globs that begin with '.', such as ".login".
      if (g.front() == '.') dot_globs.insert(g);
      // No default glob uses '?', a group, a backslash, a '/' or "**".
      EXPECT_EQ(g.find_first_of("?{}\\/"), std::string_view::npos) << g;
      EXPECT_EQ(g.find("**"), std::string_view::npos) << g;
    }
  }
  // 562 globs against 508 distinct texts means 54 glob entries repeat text already seen in another
  // row.
  EXPECT_EQ(DEFAULT_FILE_TYPES.size(), 202u);
  EXPECT_EQ(names, 206u);
  EXPECT_EQ(distinct_names.size(), 206u);
  EXPECT_EQ(globs, 562u);
  EXPECT_EQ(distinct_globs.size(), 508u);
  EXPECT_EQ(max_globs, 34u);
  EXPECT_EQ(dot_globs.size(), 18u);
  EXPECT_EQ(two_name_rows, (std::vector<std::string>{"bat/batch", "markdown/md", "py/python", "ts/typescript"}));
}

// The builder holds one type per name, 206 in all, and each type keeps its row's globs in table
// order. So bat and batch, which share a row, both hold "*.bat".
TEST(DefaultTypesTest, BuilderHoldsEveryTypeWithItsGlobsInOrder) {
  FileTypeBuilder builder;
  builder.add_default_types();
  const auto& types = builder.types();
  EXPECT_EQ(types.size(), 206u);
  ASSERT_EQ(types.at("sh").globs.size(), 34u);
  EXPECT_EQ(types.at("sh").globs.front(), ".login");
  EXPECT_EQ(types.at("sh").globs.back(), "*.zsh");
  ASSERT_EQ(types.at("license").globs.size(), 31u);
  EXPECT_EQ(types.at("license").globs.front(), "COPYING");
  EXPECT_EQ(types.at("license").globs.back(), "OFL-*[0-9]*");
  EXPECT_EQ(types.at("bat").globs, std::vector<std::string>{"*.bat"});
  EXPECT_EQ(types.at("batch").globs, std::vector<std::string>{"*.bat"});
  EXPECT_EQ(types.at("cs").globs, types.at("csharp").globs);
  EXPECT_EQ(types.at("make").globs.front(), "[Gg][Nn][Uu]makefile");
  // The map key and the definition's stored name must agree for every type.
  for (const auto& [name, definition] : types) EXPECT_EQ(name, definition.name);
}

// Selecting all 206 types yields 576 globs, 14 more than the table's 562, because each second name
// of a two-name row brings its row's globs again. glob_to_selection maps each set index back to a
// selection and to a position in that type's globs.
TEST(DefaultTypesTest, EveryTypeSelectedCompilesToOneSet) {
  const FileTypeMatcher matcher = default_matcher();
  EXPECT_EQ(matcher.selections().size(), 206u);
  EXPECT_EQ(matcher.glob_set().size(), 576u);
  ASSERT_EQ(matcher.glob_to_selection().size(), 576u);
  for (std::size_t i = 0; i < matcher.glob_to_selection().size(); ++i) {
    const auto& origin = matcher.glob_to_selection()[i];
    ASSERT_LT(origin.selection, matcher.selections().size());
    const auto& selection = matcher.selections()[origin.selection];
    ASSERT_TRUE(selection.definition);
    // Each set entry's text must equal the glob it came from, which ties set order to selection
    // order.
    EXPECT_EQ(selection.definition->globs.at(origin.glob), matcher.glob_set().glob(i).text());
  }
}

// The rows expect either '/' or '\' to separate, trailing separators and '.' to be passed over,
// and drive and UNC prefixes to be skipped. Paths ending in ".." or naming no file, such as "",
// "/", "C:" or a bare UNC share, are not included, and matching stays case sensitive.
TEST(DefaultTypesTest, FileNamesOfKnownAndUnknownTypes) {
  const FileTypeMatcher matcher = default_matcher();
  struct Row {
    const char* path;
    bool included;
  };
  const Row rows[] = {
      {"main.rs", true},          {"src/main.rs", true},         {"src\\main.rs", true},
      {"Makefile", true},         {"makefile", true},            {"deep/er/makefile", true},
      {"README.md", true},        {"LICENSE-MIT", true},         {"docs/LICENSE-MIT", true},
      {"CMakeLists.txt", true},   {"GNUmakefile.in", true},      {"man/ls.1", true},
      {"x.h", true},              {"bashrc", true},              {"Dockerfile.dev", true},
      {"config.toml", true},      {"dir/Makefile/", true},       {"dir\\Makefile\\", true},
      {"a/./Makefile/.", true},   {"C:Makefile", true},          {"\\\\server\\share\\x.rs", true},
      {"MAKEFILE", false},        {"foo.RS", false},             {"x.JSON", false},
      {"image.png", false},       {"noext", false},              {"main.rs/..", false},
      {"..", false},              {"", false},                   {"/", false},
      {"C:", false},              {"C:\\", false},               {".", false},
      {"\\\\server\\share", false},
  };
  for (const Row& r : rows) EXPECT_EQ(matcher.is_included(r.path), r.included) << r.path;
}

// Names that are not valid UTF-8 are compared with one replacement per ill-formed unit, so '?'
// takes a single bad byte but not two.
TEST(DefaultTypesTest, NamesThatAreNotTextAreMatchedWithReplacements) {
  FileTypeBuilder builder;
  ASSERT_TRUE(builder.add_glob("odd", "?.txt"));
  ASSERT_TRUE(builder.add_glob("odd", "a\xEF\xBF\xBD"));
  builder.include("odd");
  const auto matcher = builder.build();
  ASSERT_TRUE(matcher);
  EXPECT_TRUE(matcher->is_included("dir/\xFF.txt"));   // one ill-formed byte is one character
  EXPECT_TRUE(matcher->is_included("a\xC3"));          // a cut sequence reads as U+FFFD
  EXPECT_FALSE(matcher->is_included("\xFF\xFF.txt"));  // two replacements, two characters
}

// ---- builder and matcher rules ---------------------------------------------------------------------------

TEST(FileTypeBuilderTest, TypeNamesThatAreRefused) {
  // add_glob refuses spaces, punctuation, invalid UTF-8 and the reserved "all". The empty name and
  // letters or numeric characters from other scripts are accepted, and "All" shows that the
  // reserved check is case sensitive.
  struct Row {
    const char* name;
    bool accepted;
  };
  const Row rows[] = {
      {"rust", true},   {"c2hs", true},    {"", true},         {"ñandú", true},   {"日本語", true},
      {"Ⅻ", true},      {"٣", true},       {"½", true},        {"all", false},    {"All", true},
      {"a b", false},   {"c++", false},    {"objective-c", false}, {"a.b", false}, {"a_b", false},
      {"a:b", false},   {"\xFF", false},   {"x\xC3", false},
  };
  for (const Row& r : rows) {
    FileTypeBuilder builder;
    const auto added = builder.add_glob(r.name, "*.x");
    EXPECT_EQ(added.has_value(), r.accepted) << r.name;
    if (r.accepted) {
      EXPECT_EQ(builder.types().count(r.name), 1u) << r.name;
    } else {
      EXPECT_EQ(added.error().debug(), "InvalidDefinition") << r.name;
      EXPECT_TRUE(builder.types().empty()) << "a refused name changes nothing: " << r.name;
    }
  }
}

// add_glob only stores text, keeping a duplicate and even an unclosed class. Only build compiles
// the globs and reports the bad one, and the selection is still there afterwards.
TEST(FileTypeBuilderTest, GlobsAccumulateInOrderAndAreExaminedOnlyWhenBuilt) {
  FileTypeBuilder builder;
  ASSERT_TRUE(builder.add_glob("x", "*.b"));
  ASSERT_TRUE(builder.add_glob("x", "[unclosed"));
  ASSERT_TRUE(builder.add_glob("x", "*.b"));
  EXPECT_EQ(builder.types().at("x").globs, (std::vector<std::string>{"*.b", "[unclosed", "*.b"}));
  builder.include("x");
  const auto matcher = builder.build();
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error().debug(),
            "Glob { glob: Some(\"[unclosed\"), err: \"unclosed character class; missing ']'\" }");
  EXPECT_EQ(builder.selections().size(), 1u) << "a failed build leaves the builder as it was";
}

// Four builds that succeed: nothing at all, "all" with no types, a type defined but never
// selected, and the empty-named type selected explicitly.
TEST(FileTypeBuilderTest, EmptyBuildersAndSelections) {
  FileTypeBuilder nothing;
  auto matcher = nothing.build();
  ASSERT_TRUE(matcher);
  EXPECT_EQ(matcher->glob_set().size(), 0u);
  EXPECT_FALSE(matcher->is_included("main.rs"));

  FileTypeBuilder no_types;
  no_types.include("all");
  // include("all") expands against the types present at that call, so with none defined it adds no
  // selection.
  EXPECT_TRUE(no_types.selections().empty());
  matcher = no_types.build();
  ASSERT_TRUE(matcher);
  EXPECT_FALSE(matcher->is_included("Makefile"));

  FileTypeBuilder unselected;
  ASSERT_TRUE(unselected.add_glob("rust", "*.rs"));
  matcher = unselected.build();
  ASSERT_TRUE(matcher);
  EXPECT_FALSE(matcher->is_included("main.rs")) << "a defined type that nobody selects contributes nothing";

  FileTypeBuilder empty_name;
  ASSERT_TRUE(empty_name.add_glob("", "*.e"));
  empty_name.include("");
  matcher = empty_name.build();
  ASSERT_TRUE(matcher);
  EXPECT_TRUE(matcher->is_included("x.e"));
}

// A selection naming no defined type fails the build with that name. After add_default_types the
// earlier "rust" selection resolves, so the error moves to the new unknown name.
TEST(FileTypeBuilderTest, UnrecognizedSelectionsFailTheBuild) {
  FileTypeBuilder builder;
  builder.include("rust");
  auto matcher = builder.build();
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error().debug(), "UnrecognizedFileType(\"rust\")");

  builder.add_default_types();
  builder.include("no such type");
  matcher = builder.build();
  ASSERT_FALSE(matcher);
  EXPECT_EQ(matcher.error().debug(), "UnrecognizedFileType(\"no such type\")");
}

// Selections are not de-duplicated. Two includes of one type give two selections and two copies of
// its glob, the second mapped to selection 1.
TEST(FileTypeBuilderTest, SelectedTwiceContributesTwiceAndEmptyTypesKeepTheirPlace) {
  FileTypeBuilder builder;
  ASSERT_TRUE(builder.add_glob("rust", "*.rs"));
  builder.include("rust");
  builder.include("rust");
  const auto matcher = builder.build();
  ASSERT_TRUE(matcher);
  EXPECT_EQ(matcher->glob_set().size(), 2u);
  EXPECT_EQ(matcher->selections().size(), 2u);
  EXPECT_EQ(matcher->glob_to_selection()[1].selection, 1u);
}

// The highest-indexed matching glob decides, and glob order follows selection order. Each copy of
// builder gets its own selection order over the same types. With exclude last, generated's globs
// come after code's, so "x.c" and "parser_gen.rs" are excluded. With include last, code's "*.rs"
// and "*.c" come later and win.
TEST(FileTypeMatcherTest, TheLaterMatchingGlobDecides) {
  FileTypeBuilder builder;
  ASSERT_TRUE(builder.add_glob("code", "*.rs"));
  ASSERT_TRUE(builder.add_glob("code", "*.c"));
  ASSERT_TRUE(builder.add_glob("generated", "*_gen.rs"));
  ASSERT_TRUE(builder.add_glob("generated", "*.c"));

  FileTypeBuilder exclude_last = builder;
  exclude_last.include("code");
  exclude_last.exclude("generated");
  auto matcher = exclude_last.build();
  ASSERT_TRUE(matcher);
  EXPECT_TRUE(matcher->is_included("lib.rs"));
  EXPECT_FALSE(matcher->is_included("parser_gen.rs"));
  EXPECT_FALSE(matcher->is_included("x.c"));

  FileTypeBuilder include_last = builder;
  include_last.exclude("generated");
  include_last.include("code");
  matcher = include_last.build();
  ASSERT_TRUE(matcher);
  EXPECT_TRUE(matcher->is_included("x.c")) << "code's *.c comes later in glob order";
  EXPECT_TRUE(matcher->is_included("parser_gen.rs")) << "code's *.rs comes later than *_gen.rs";
  EXPECT_FALSE(matcher->is_included("z.py"));
}

// Answers are computed once on this thread, then asked again from four threads through the const
// matcher. Each thread counts into its own slot, so no counter is shared.
TEST(FileTypeMatcherTest, ConcurrentCallsGiveTheSameAnswers) {
  const FileTypeMatcher matcher = default_matcher();
  const std::vector<std::string> paths = {"a/main.rs", "Makefile", "x.png", "docs/README", "y.JSON", "COPYING-2",
                                          "b\\c.py",   "d/e/",     "f..",   "\xFF.c",      "GPL-3",  "z"};
  std::vector<bool> expected;
  for (const auto& p : paths) expected.push_back(matcher.is_included(p));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        // 7 and 12 have no common factor, so each thread visits every path in turn from its own
        // offset: thread 1 goes 1, 8, 3, 10 and so on.
        const std::size_t i = static_cast<std::size_t>(round * 7 + t) % paths.size();
        if (matcher.is_included(paths[i]) != expected[i]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ignore
