/*
 * Tests Glob compilation and matching, and GlobSet's highest_match, against a reference built from
 * each glob's own is_match. A table of glob and candidate rows runs through both the single
 * matcher and a one-glob set. Compile errors are checked by exact message, and the shape compile
 * assigns is checked too. Two cross-checks, one over real file names plus probes and one over
 * random globs on a tiny alphabet, require the set's answer to equal the highest index the slow
 * scan finds.
 */
#include "glob_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"
#include "unicode.h"

namespace ignore {
namespace {

// One table row: name becomes the instance's test suffix, and matches is the expected answer for
// both the compiled glob and the one-glob set.
struct GlobCase {
  const char* name;
  const char* glob;
  const char* candidate;
  bool matches;
};

// gtest calls this overload to print a parameter in failure messages, so a failing row shows its
// glob and candidate.
void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.glob << " vs " << c.candidate; }

class GlobMatchTest : public testing::TestWithParam<GlobCase> {};

// Every case runs through the general matcher and through a one-glob set (which takes its lookup paths), so
// the two can never disagree on these rows.
TEST_P(GlobMatchTest, MatchesLikeTheRowSays) {
  const GlobCase& c = GetParam();
  auto glob = Glob::compile(c.glob);
  // ASSERT ends the case here because the lines below dereference the compiled glob.
  ASSERT_TRUE(glob) << glob.error();
  EXPECT_EQ(glob->is_match(c.candidate), c.matches) << c.glob << " vs " << c.candidate;
  // A set of one glob can only answer index 0, so only whether it found a match is compared.
  GlobSet set({*glob});
  EXPECT_EQ(set.highest_match(c.candidate).has_value(), c.matches) << c.glob << " vs " << c.candidate;
}

// Rows pair a positive case with near misses. They cover case sensitivity, '*' and '?' never
// crossing a separator, '-' or ']' taken literally at the edges of a class, empty alternatives
// being dropped, backslash acting as a separator rather than an escape, and "**" being recursive
// only when it fills a whole component.
const GlobCase kGlobCases[] = {
    {"extension", "*.rs", "main.rs", true},
    {"extension_needs_whole_text", "*.rs", "main.rsx", false},
    {"extension_is_case_sensitive", "*.rs", "foo.RS", false},
    {"star_matches_empty_run", "*.rs", ".rs", true},
    {"star_matches_leading_dot", "*.bashrc", ".bashrc", true},
    {"star_never_crosses_slash", "*.rs", "src/main.rs", false},
    {"star_in_the_middle", "docker-compose.*.yml", "docker-compose.prod.yml", true},
    {"star_in_the_middle_needs_its_dots", "docker-compose.*.yml", "docker-compose.yml", false},
    {"star_on_both_sides", "*Dockerfile*", "Dockerfile", true},
    {"star_on_both_sides_inside", "*Dockerfile*", "dev.Dockerfile.bak", true},
    {"star_on_both_sides_case", "*Dockerfile*", "dockerfile", false},
    {"trailing_star", "README*", "README", true},
    {"trailing_star_with_more", "README*", "README.md", true},
    {"trailing_star_not_before", "README*", "XREADME", false},
    {"leading_star_without_dot", "*README", "00README", true},
    {"multi_dot_suffix", "*.aspx.cs", "page.aspx.cs", true},
    {"multi_dot_suffix_needs_all", "*.aspx.cs", "page.cs", false},
    {"literal", "CMakeLists.txt", "CMakeLists.txt", true},
    {"literal_is_case_sensitive", "Makefile", "MAKEFILE", false},
    {"literal_whole_text", "BUILD", "BUILD.bazel", false},
    {"literal_dot_name", ".bashrc", ".bashrc", true},
    {"class_of_letters", "*.[chH]", "x.H", true},
    {"class_of_letters_other", "*.[chH]", "x.C", false},
    {"class_case_pair", "[Mm]akefile", "makefile", true},
    {"class_case_pair_upper", "[Mm]akefile", "Makefile", true},
    {"class_case_pair_rest_exact", "[Mm]akefile", "MAKEFILE", false},
    {"class_range", "*.[0-9lnpx]", "ls.1", true},
    {"class_range_letters", "*.[0-9lnpx]", "ls.n", true},
    {"class_range_outside", "*.[0-9lnpx]", "ls.q", false},
    {"class_two_in_a_row", "*.[0-9][cEFMmpSx]", "printf.3p", true},
    {"class_dash_last_is_literal", "COPYING[.-]*", "COPYING-2", true},
    {"class_dash_last_dot", "COPYING[.-]*", "COPYING.LIB", true},
    {"class_dash_last_not_other", "COPYING[.-]*", "COPYING_2", false},
    {"class_dash_first_is_literal", "a[-z]", "a-", true},
    {"class_bracket_first_is_literal", "a[]]", "a]", true},
    {"negated_class", "a[!b]", "ac", true},
    {"negated_class_refuses_member", "a[!b]", "ab", false},
    {"negated_class_caret", "a[^b]", "ac", true},
    {"negated_class_never_slash", "a[!b]c", "a/c", false},
    {"class_one_character_only", "[ab]", "ab", false},
    {"class_non_ascii", "[é]x", "éx", true},
    {"digits_between_stars", "GPL-*[0-9]*", "GPL-3.0", true},
    {"digits_between_stars_need_a_digit", "GPL-*[0-9]*", "GPL-x", false},
    {"license_infix", "*[.-]LICEN[CS]E*", "foo-LICENSE.txt", true},
    {"license_infix_needs_separator", "*[.-]LICEN[CS]E*", "LICENSE", false},
    {"question_one_char", "a?c", "abc", true},
    {"question_not_empty", "a?c", "ac", false},
    {"question_non_ascii_is_one_char", "a?c", "aéc", true},
    {"question_not_slash", "a?c", "a/c", false},
    {"alternation", "*.{rs,toml}", "Cargo.toml", true},
    {"alternation_second", "*.{rs,toml}", "lib.rs", true},
    {"alternation_neither", "*.{rs,toml}", "lib.c", false},
    {"alternation_empty_alternative_dropped", "a{,b}", "a", false},
    {"alternation_empty_alternative_rest", "a{,b}", "ab", true},
    {"alternation_nested", "{a{b,c},d}x", "acx", true},
    {"alternation_with_star", "{*.md,READ*}", "READ", true},
    {"comma_outside_group_is_literal", "a,b", "a,b", true},
    {"backslash_is_separator", "a\\b", "a/b", true},
    {"backslash_is_not_an_escape", "a\\*", "a*", false},
    {"double_star_leading", "**/foo", "a/b/foo", true},
    {"double_star_leading_zero_dirs", "**/foo", "foo", true},
    {"double_star_middle", "a/**/b", "a/x/y/b", true},
    {"double_star_middle_zero_dirs", "a/**/b", "a/b", true},
    {"double_star_trailing", "a/**", "a/x/y", true},
    {"double_star_alone", "**", "x/y/z", true},
    {"double_star_inside_name_is_star", "a**b", "a/b", false},
    {"double_star_inside_name_matches", "a**b", "axxb", true},
    {"non_ascii_literal", "Főtanúsítvány.*", "Főtanúsítvány.pem", true},
    {"empty_glob_matches_empty", "", "", true},
    {"empty_glob_not_text", "", "a", false},
    {"star_matches_empty_text", "*", "", true},
};

// The fourth argument names each instance after the row's name field, so those names must be
// unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Globs, GlobMatchTest, testing::ValuesIn(kGlobCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each malformed glob must fail to compile with exactly this text. "[]" fails because a ']' right
// after '[' is a literal member, as the class_bracket_first_is_literal row shows, which leaves the
// class open.
TEST(GlobCompileTest, FaultsAreDescribed) {
  struct Row {
    const char* name;
    const char* glob;
    const char* error;
  };
  const Row rows[] = {
      {"unclosed_class", "*.[ch", "unclosed character class; missing ']'"},
      {"unclosed_class_with_only_bracket", "[]", "unclosed character class; missing ']'"},
      {"unclosed_negated_class", "[!", "unclosed character class; missing ']'"},
      {"unclosed_group", "*.{rs,toml", "unclosed alternate group; missing '}'"},
      {"unclosed_nested_group", "{a,{b}", "unclosed alternate group; missing '}'"},
      {"reversed_range", "[z-a]", "invalid character range 'z-a': 'a' comes before 'z'"},
  };
  for (const Row& r : rows) {
    auto glob = Glob::compile(r.glob);
    ASSERT_FALSE(glob) << r.name;
    EXPECT_EQ(glob.error(), r.error) << r.name;
  }
}

// Every matching index, ascending, found by running each glob's general matcher: the reference for the set's
// quick lookups.
std::vector<std::size_t> matches_by_each_glob(const GlobSet& set, std::string_view candidate) {
  std::vector<std::size_t> out;
  for (std::size_t g = 0; g < set.size(); ++g) {
    // Indices are visited in order, so the result is ascending and back() is the highest match
    // that later tests compare against.
    if (set.glob(g).is_match(candidate)) out.push_back(g);
  }
  return out;
}

// "*.h" appears at both 0 and 5. For "x.h" five globs match and the set must report 5. "y.txt"
// matches "*.txt" (3) and "[xy].*" (4), giving 4. "a.c" matches only "*.[ch]" at 2.
TEST(GlobSetTest, HighestIndexWinsAmongAllMatches) {
  std::vector<Glob> globs;
  for (const char* g : {"*.h", "x.h", "*.[ch]", "*.txt", "[xy].*", "*.h"}) globs.push_back(*Glob::compile(g));
  const GlobSet set(std::move(globs));
  EXPECT_EQ(matches_by_each_glob(set, "x.h"), (std::vector<std::size_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(set.highest_match("x.h"), 5u);
  EXPECT_EQ(set.highest_match("y.txt"), 4u);
  EXPECT_EQ(set.highest_match("a.c"), 2u);
  EXPECT_EQ(set.highest_match("a.rs"), std::nullopt);
  EXPECT_TRUE(matches_by_each_glob(set, "a.rs").empty());
}

// Classes and groups that spell a fixed set of texts still count as Literal, and a "*." suffix
// with classes counts as Extension. A negated class, '?', a star that is not a leading "*."
// suffix, "**" and the range row fall to General.
TEST(GlobSetTest, GlobsSortIntoLookupShapes) {
  struct Row {
    const char* glob;
    Glob::Shape shape;
  };
  const Row rows[] = {
      {"Makefile", Glob::Shape::Literal},       {"[Mm]akefile", Glob::Shape::Literal},
      {"{a,b}.txt", Glob::Shape::Literal},      {"*.rs", Glob::Shape::Extension},
      {"*.[chH]", Glob::Shape::Extension},      {"*.aspx.cs", Glob::Shape::Extension},
      {"*README", Glob::Shape::General},        {"README*", Glob::Shape::General},
      {"*.[!c]", Glob::Shape::General},         {"*.?", Glob::Shape::General},
      {"a/**/b.rs", Glob::Shape::General},      {"[\x01-\x7f][\x01-\x7f]", Glob::Shape::General},
  };
  // compile's result is dereferenced unchecked, so every row must be a valid glob.
  for (const Row& r : rows) EXPECT_EQ(Glob::compile(r.glob)->shape(), r.shape) << r.glob;
}

// ---- the lookup paths against the general matcher, over real file names -----------------------------------

// Names found by walking system folders, when the host has them (not under Wine), bounded to keep tests quick.
constexpr std::size_t kMaxWalkedNames = 4000;

// Builds a sorted, de-duplicated list. It starts with the committed file_names.txt under
// IGNORE_TEST_DATA_DIR, then adds file names walked from the two system folders when they exist.
std::vector<std::string> real_file_names() {
  std::set<std::string> names;
  // Binary mode keeps each line's bytes as stored. If the file is absent, the loop reads nothing
  // and the test's size floor reports it.
  std::ifstream list(std::filesystem::path(IGNORE_TEST_DATA_DIR) / "file_names.txt", std::ios::binary);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) names.insert(line);
  }
  // The cap is counted from the listed size, so the walks add at most kMaxWalkedNames new names.
  // Names already present don't grow the set and don't count toward the cap.
  const std::size_t listed = names.size();
  for (const char* root : {"/usr/include", "/usr/share"}) {
    std::error_code ec;
    // The error_code overloads turn a missing or unreadable folder into a skip instead of an
    // exception.
    if (!std::filesystem::is_directory(root, ec)) continue;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                    ec);
    // The loop stops at the first iteration error, at the end of the walk, or at the cap.
    // skip_permission_denied passes over closed subfolders instead of failing on them.
    for (; !ec && it != std::filesystem::recursive_directory_iterator() && names.size() < listed + kMaxWalkedNames;
         it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
  }
  return {names.begin(), names.end()};
}

// Names built to probe the edges of the lookups: case changes, doubled and missing dots, paths with folders.
std::vector<std::string> probe_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Only every seventh name is varied: 3500 names give 500 picks and at most 3000 probes.
  for (std::size_t i = 0; i < names.size(); i += 7) {
    const std::string& n = names[i];
    out.push_back(common::to_upper_ascii(n));
    out.push_back("." + n);
    out.push_back(n + ".");
    out.push_back("dir/" + n);
    out.push_back("a.b/" + n);
    // Drops the last extension, so "x.tar.gz" gives "x.tar". Names with no dot get no such probe.
    if (auto dot = n.rfind('.'); dot != std::string::npos) out.push_back(n.substr(0, dot));
  }
  // Fixed edge cases: the empty name, dot-only names, bare extensions, near misses of the license
  // and GPL globs, a path with a folder, case variants of make file names, and non-ASCII names.
  for (const char* s : {"", ".", "..", ".rs", "rs", "x.", "-LICENSE", "LICENSE-", "GPL-", "GPL-3", "a/b.rs",
                        "Makefile.in", "GNUmakefile.am", "gnuMakefile", "Főtanúsítvány.pem", "\xEF\xBF\xBD.h"}) {
    out.emplace_back(s);
  }
  return out;
}

// Builds the full default selection plus the extra shapes. Then, for every real and probe name,
// the set's highest_match must equal the last index the per-glob scan finds, or both must report
// nothing.
TEST(GlobSetTest, LookupPathsAgreeWithTheGeneralMatcherOnRealNames) {
  FileTypeBuilder builder;
  builder.add_default_types();
  builder.include("all");
  // A few extra shapes that the default table does not use, so that every lookup path is crossed.
  for (const char* g : {"*.{c,h}", "{Makefile,*.mk}", "*.[!a-z]", "*.?", "*.tar.gz", "*/*.rs", "lib*.so*",
                        "[!.]*rc", "**/README*", "*.Rd{,a}"}) {
    ASSERT_TRUE(builder.add_glob("extra", g));
  }
  builder.include("extra");
  auto matcher = builder.build();
  ASSERT_TRUE(matcher) << matcher.error().debug();
  const GlobSet& set = matcher->glob_set();

  std::vector<std::string> names = real_file_names();
  // The system folders may be absent, so this floor checks the committed list on its own.
  ASSERT_GE(names.size(), 3000u) << "the committed list of file names is missing";
  const auto probes = probe_names(names);
  names.insert(names.end(), probes.begin(), probes.end());

  std::size_t matched = 0;
  for (const std::string& name : names) {
    const std::vector<std::size_t> slow = matches_by_each_glob(set, name);
    const auto highest = set.highest_match(name);
    // ASSERT stops at the first disagreeing name, so the message shows that name.
    ASSERT_EQ(highest.has_value(), !slow.empty()) << "name: " << name;
    if (highest) {
      ASSERT_EQ(*highest, slow.back()) << "name: " << name;
      ++matched;
    }
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(matched, names.size() / 10);
  // With 20000 names, for example, the match count must fall strictly between 2000 and 18000.
  EXPECT_LT(matched, names.size() - names.size() / 10);
}

// Globs and names over a small alphabet, so that random ones collide often: every lookup shape (literal
// texts, classes and groups expanded, "*" suffixes with dots, the general rest) meets names that almost match.
TEST(GlobSetTest, LookupPathsAgreeWithTheGeneralMatcherOnRandomGlobs) {
  std::mt19937 rng(20240601);  // fixed: a failure must reproduce
  auto pick = [&rng](std::string_view from) {
    // Picks one character of from, uniformly. from must not be empty.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  // A glob is an optional leading '*' followed by one to five parts. Each part is a class (10%),
  // else a group (10% of the rest, one of them with an empty alternative), else '*' or '?' (8% of
  // what remains), else one of 'a', 'b' or '.'.
  auto random_glob = [&]() {
    std::string g = chance(50) ? "*" : "";
    const int parts = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int i = 0; i < parts; ++i) {
      if (chance(10)) {
        g += chance(50) ? "[ab.]" : "[!a]";
      } else if (chance(10)) {
        g += chance(50) ? "{a,b.}" : "{.a,,b}";
      } else if (chance(8)) {
        g += chance(50) ? "*" : "?";
      } else {
        g += pick("ab.");
      }
    }
    return g;
  };
  // 40 rounds of 30 globs and 300 names each, so 12000 names are checked against sets whose globs
  // overlap often.
  for (int round = 0; round < 40; ++round) {
    std::vector<Glob> globs;
    for (int i = 0; i < 30; ++i) {
      auto glob = Glob::compile(random_glob());
      ASSERT_TRUE(glob);
      globs.push_back(std::move(*glob));
    }
    const GlobSet set(std::move(globs));
    for (int n = 0; n < 300; ++n) {
      std::string name;
      const int length = std::uniform_int_distribution<int>(0, 7)(rng);
      // 'a', 'b' and '.' each come up two times in seven and '/' once, so separators appear.
      // Lengths run from 0 to 7, the empty name included.
      for (int k = 0; k < length; ++k) name += pick("aab..b/");
      const std::vector<std::size_t> slow = matches_by_each_glob(set, name);
      const auto highest = set.highest_match(name);
      // Compares the whole optional, so presence and the exact highest index must both agree.
      ASSERT_EQ(highest, slow.empty() ? std::nullopt : std::optional<std::size_t>(slow.back())) << "name: " << name;
    }
  }
}

}  // namespace
}  // namespace ignore
