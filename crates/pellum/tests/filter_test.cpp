/*
 * Checks the path filters against a table of paths that are or are not hidden, then checks the
 * ripgrep-style default filter and the lookup from names to filter kinds. Each table row is run
 * three ways: through `is_hidden_path`, through `HiddenFileFilter`, whose answer must be the
 * opposite, and through `NoFilter`, which must accept it. Filters are told apart only by what
 * `accept` answers, because `make_filter` returns them behind `PathFilter`. A last test calls one
 * shared filter from four threads and compares every answer with one computed beforehand on a
 * single thread.
 */
#include "filter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pellum {
namespace {

// One table row. `name` becomes the test's suffix, so it must be unique and hold only letters,
// digits and underscores.
struct HiddenCase {
  const char* name;
  const char* path;
  bool hidden;
};

// Forward slashes and backslashes both separate names here. A dot name counts only if it is valid
// text, so the cases with a bare or cut byte sequence are not hidden. Prefixes such as UNC shares,
// verbatim and device paths are skipped rather than tested.
const HiddenCase kHiddenCases[] = {
    {"dot_file", ".gitignore", true},
    {"dot_directory", ".github/workflows/ci.yml", true},
    {"dot_directory_deeper", "src/.cache/a.rs", true},
    {"three_dots", ".../a.rs", true},
    {"two_dots_in_a_name", "a/..b/c", true},
    {"submodule_entry", "vendor/lib\\.eslintrc", true},
    {"drive_then_dot_name", "C:notes/.x", true},
    {"drive_relative_dot_name", "C:.x", true},
    {"rooted_dot_name", "/a/.b", true},
    {"backslashes", "a\\.b\\c", true},
    {"unc_then_dot_name", "\\\\srv\\share\\.x", true},
    {"dot_name_invalid_elsewhere_in_path", "\xFF/.x", true},
    {"plain", "src/main.rs", false},
    {"dot_inside", "docs/release-1.2/readme.md", false},
    {"trailing_dot", "notes/plan.", false},
    {"submodule_dir_with_dot", "vendor.d\\lib\\a.c", false},
    {"current_dir", "./src/a.rs", false},
    {"current_dir_inside", "src/./a.rs", false},
    {"parent_dir", "../src/a.rs", false},
    {"parent_dir_inside", "a/../b", false},
    {"dot_name_not_text", ".\xFF", false},
    {"dot_name_cut_sequence", "a/.x\xE2\x82", false},
    {"unc_share_is_a_prefix", "\\\\srv\\.share\\x", false},
    {"verbatim_prefix_is_not_tested", "\\\\?\\.vol\\x", false},
    {"verbatim_keeps_slash_inside_name", "\\\\?\\C:\\a/.b", false},
    {"colon_inside_a_name", "ab:.c/d", false},
    {"device_prefix", "\\\\.\\.dev\\x", false},
    {"empty", "", false},
    {"only_separators", "//", false},
};

// Lets gtest print a failing parameter as its path rather than as raw struct bytes.
void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.path; }

class HiddenPathTest : public testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenPathTest, HiddenFileFilterRefusesHiddenPaths) {
  const HiddenCase& c = GetParam();
  EXPECT_EQ(is_hidden_path(c.path), c.hidden) << c.path;
  EXPECT_EQ(HiddenFileFilter().accept(c.path), !c.hidden) << c.path;
  EXPECT_TRUE(NoFilter().accept(c.path)) << c.path;
}

// The generator names each instance after `info.param.name`, so a failure reports a case such as
// `Paths/HiddenPathTest.HiddenFileFilterRefusesHiddenPaths/dot_file`.
INSTANTIATE_TEST_SUITE_P(Paths, HiddenPathTest, testing::ValuesIn(kHiddenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ".bashrc" is refused although "bashrc" is accepted, so the hidden test comes before the type
// test. "MAKEFILE" is refused while "Makefile" passes, so names match case-sensitively.
TEST(RipgrepDefaultFilterTest, HiddenTestFirstThenFileTypes) {
  const RipgrepDefaultFilter filter;
  struct Row {
    const char* path;
    bool accepted;
  };
  const Row rows[] = {
      {"src/main.rs", true},           {"Makefile", true},           {"bashrc", true},
      {"config.toml", true},           {"vendor/lib\\src\\x.go", true}, {"docs/LICENSE-MIT", true},
      {"image.png", false},            {".bashrc", false},           {".github/workflows/ci.yml", false},
      {"src/.cache/a.rs", false},      {"MAKEFILE", false},          {"noext", false},
      {"dir/..", false},               {"vendor/lib\\.eslintrc", false},
  };
  for (const Row& r : rows) EXPECT_EQ(filter.accept(r.path), r.accepted) << r.path;
}

// Parsing accepts only the exact lower-case names: no other case, no trailing space and no short
// forms.
TEST(FilterKindTest, NamesParseExactlyAndBuildTheirFilter) {
  EXPECT_EQ(filter_kind_value_names(),
            (std::array<std::string_view, 3>{"no-filter", "hidden-file-filter", "ripgrep-default-filter"}));
  for (FilterKind kind : {FilterKind::NoFilter, FilterKind::HiddenFileFilter, FilterKind::RipgrepDefaultFilter}) {
    EXPECT_EQ(parse_filter_kind(filter_kind_name(kind)), kind);
  }
  for (const char* wrong : {"", "No-Filter", "none", "hidden", "ripgrep-default-filter ", "HIDDEN-FILE-FILTER"}) {
    EXPECT_EQ(parse_filter_kind(wrong), std::nullopt) << wrong;
  }

  // Told apart by what they admit, since callers only ever see the interface.
  auto answers = [](const PathFilter& f) {
    // Three probes separate the kinds: a hidden file, a file type the default filter refuses, and
    // a plain source file.
    return std::vector<bool>{f.accept(".gitignore"), f.accept("image.png"), f.accept("main.rs")};
  };
  // No kind at all builds a filter that admits everything, the same as `NoFilter`.
  EXPECT_EQ(answers(*make_filter(std::nullopt)), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(answers(*make_filter(FilterKind::NoFilter)), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(answers(*make_filter(FilterKind::HiddenFileFilter)), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(answers(*make_filter(FilterKind::RipgrepDefaultFilter)), (std::vector<bool>{false, false, true}));
}

TEST(RipgrepDefaultFilterTest, AnswersDoNotDependOnThreadOrOrder) {
  const RipgrepDefaultFilter filter;
  std::vector<std::string> paths;
  for (const char* dir : {"", "src/", ".git/", "a\\b\\", "x/../"}) {
    for (const char* name : {"main.rs", "Makefile", ".env", "logo.png", "README", "CMakeLists.txt", "x.h", "q"}) {
      paths.push_back(std::string(dir) + name);
    }
  }
  std::vector<bool> expected;
  // The expected answers come from one thread before any other thread starts, so any difference in
  // answers comes from the concurrent calls.
  for (const auto& p : paths) expected.push_back(filter.accept(p));
  // Each thread counts into its own slot, so the threads never write to the same counter.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 3000; ++round) {
        // Each thread walks the paths in its own order.
        const std::size_t i = (round * (2 * t + 3) + t) % paths.size();
        if (filter.accept(paths[i]) != expected[i]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace pellum
