/*
 * Checks the Windows path helpers. These cover whether a path is absolute, joining, reading a path
 * as the system would open it, parents and last names, and dropping the "\\?\" prefix only when
 * the plain form names the same file. They also cover ASCII-only case folding, containment, volume
 * roots, detecting network and device paths, ancestor prefixes, joining listed names, and
 * comparison keys. Each test pairs inputs with the exact string or truth value expected.
 */
#include "win32/path_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sandbox {
namespace {

struct AbsoluteCase {
  const char* name;
  const char* path;
  bool absolute;
};

// A path counts as absolute only with a drive and a root, or with a UNC, verbatim or device
// prefix. "C:w" is drive-relative and "\w" is rooted without a drive, so both are false.
TEST(WindowsPathTest, AbsolutePathsNeedPrefixAndRoot) {
  const AbsoluteCase cases[] = {
      {"drive_and_root", "C:\\w", true},
      {"drive_and_forward_slash", "C:/w", true},
      {"drive_without_root", "C:w", false},
      {"bare_drive", "C:", false},
      {"root_without_drive", "\\w", false},
      {"relative", "sub\\x", false},
      {"unc", "\\\\server\\share\\x", true},
      {"unc_forward_slashes", "//server/share/x", true},
      {"verbatim_drive", "\\\\?\\C:\\w", true},
      {"verbatim_unc", "\\\\?\\UNC\\server\\share", true},
      {"device", "\\\\.\\NUL", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute_path(c.path), c.absolute) << c.name;
}

struct JoinCase {
  const char* name;
  const char* base;
  const char* tail;
  const char* joined;
};

// A tail that is absolute or drive-relative replaces the base, and a rooted tail keeps only the
// base's drive: "C:\w" with "\x" gives "C:\x". Dots in a relative tail are joined unresolved. A
// bare drive gets no separator, so "C:" with "x" gives "C:x".
TEST(WindowsPathTest, JoinFollowsThePlatformRules) {
  const JoinCase cases[] = {
      {"plain", "C:\\w", "sub", "C:\\w\\sub"},
      {"base_with_separator", "C:\\w\\", "sub", "C:\\w\\sub"},
      {"relative_with_dots_kept", "C:\\w", "../main/.git", "C:\\w\\../main/.git"},
      {"absolute_tail_replaces", "C:\\w", "D:\\x", "D:\\x"},
      {"drive_relative_tail_replaces", "C:\\w", "D:x", "D:x"},
      {"rooted_tail_keeps_drive", "C:\\w", "\\x", "C:\\x"},
      {"bare_drive_base", "C:", "x", "C:x"},
      {"verbatim_base", "\\\\?\\C:\\w", ".git", "\\\\?\\C:\\w\\.git"},
      {"empty_base", "", "w", "w"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.tail), c.joined) << c.name;
}

struct NormaliseCase {
  const char* name;
  const char* path;
  const char* opened;  // what the system opens
};

// ".." never climbs above the root, and for UNC paths the share counts as the root. The last name
// loses all trailing dots and spaces, while an inner name loses one dot. A relative path keeps the
// ".." it cannot cancel: in "a\..\..\b" the first ".." removes "a" and the second stays, giving
// "..\b". A verbatim path is left exactly as written.
TEST(WindowsPathTest, LexicalNormalisationReadsAPathAsTheSystemDoes) {
  const NormaliseCase cases[] = {
      {"dot_dot_after_a_missing_name", "C:\\w\\nosuch\\..\\out", "C:\\w\\out"},
      {"dot_dot_at_the_root_stays", "C:\\..\\..\\w", "C:\\w"},
      {"dots_and_repeated_separators", "C:/w//./sub/", "C:\\w\\sub\\"},
      {"last_name_loses_trailing_dots_and_spaces", "C:\\w\\out. .", "C:\\w\\out"},
      {"inner_name_loses_one_dot", "C:\\w.\\x", "C:\\w\\x"},
      {"unc_share_is_the_root", "\\\\host\\share\\..\\..\\x", "\\\\host\\share\\x"},
      {"relative_keeps_what_it_cannot_resolve", "a\\..\\..\\b", "..\\b"},
      {"verbatim_taken_literally", "\\\\?\\C:\\w\\..\\x.", "\\\\?\\C:\\w\\..\\x."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_lexically(c.path), c.opened) << c.name;
}

// When a name sits directly under the root, its parent keeps the root's separator, so "C:\link"
// gives "C:\" and not "C:".
TEST(WindowsPathTest, ParentKeepsTheRoot) {
  EXPECT_EQ(parent_path("C:\\w\\.git"), "C:\\w");
  EXPECT_EQ(parent_path("C:\\link"), "C:\\");
  EXPECT_EQ(parent_path("\\\\?\\C:\\x"), "\\\\?\\C:\\");
  EXPECT_EQ(last_name("C:\\w\\.git"), ".git");
}

struct ShortenCase {
  const char* name;
  std::string path;
  std::string shortened;
};

// The prefix stays whenever the plain form would be read differently. That happens with reserved
// device names (any case, with an extension, or with a trailing space before the dot), COM0 and
// the superscript-digit forms, and trailing dots or spaces. It also happens with forbidden or
// control characters, "/", "." or ".." components, and unpaired surrogates. COM10 and "auxiliary"
// are ordinary names. For length, a 260-unit verbatim path is shortened to its 256-unit plain
// form, while the 265-unit one is kept.
TEST(WindowsPathTest, VerbatimDrivePathsShortenOnlyWhenTheyNameTheSameFile) {
  const std::string long_name(250, 'a');
  const std::string long_path = "\\\\?\\C:\\" + long_name + "\\" + std::string(10, 'b');  // 265 units
  const std::string limit_path = "\\\\?\\C:\\" + std::string(253, 'c');                   // 260 units
  const ShortenCase cases[] = {
      {"plain_names", "\\\\?\\C:\\w\\src", "C:\\w\\src"},
      {"drive_root", "\\\\?\\C:\\", "C:\\"},
      {"non_ascii_name", "\\\\?\\C:\\w\\Ärger", "C:\\w\\Ärger"},
      {"reserved_name_with_extension", "\\\\?\\C:\\w\\aux.txt", "\\\\?\\C:\\w\\aux.txt"},
      {"reserved_name_any_case", "\\\\?\\C:\\w\\Com1", "\\\\?\\C:\\w\\Com1"},
      {"reserved_stem_with_trailing_space", "\\\\?\\C:\\w\\nul .txt", "\\\\?\\C:\\w\\nul .txt"},
      {"com0_is_reserved", "\\\\?\\C:\\w\\COM0", "\\\\?\\C:\\w\\COM0"},
      {"lpt_superscript_three_is_reserved", "\\\\?\\C:\\w\\lpt\xC2\xB3.txt", "\\\\?\\C:\\w\\lpt\xC2\xB3.txt"},
      {"conin_is_reserved", "\\\\?\\C:\\w\\CONIN$", "\\\\?\\C:\\w\\CONIN$"},
      {"conout_is_reserved", "\\\\?\\C:\\w\\conout$.log", "\\\\?\\C:\\w\\conout$.log"},
      {"com10_is_not_reserved", "\\\\?\\C:\\w\\COM10", "C:\\w\\COM10"},
      {"com_superscript_four_is_not_reserved", "\\\\?\\C:\\w\\COM\xE2\x81\xB4", "C:\\w\\COM\xE2\x81\xB4"},
      {"auxiliary_is_not_reserved", "\\\\?\\C:\\w\\auxiliary", "C:\\w\\auxiliary"},
      {"trailing_dot", "\\\\?\\C:\\w\\x.", "\\\\?\\C:\\w\\x."},
      {"trailing_space", "\\\\?\\C:\\w\\x ", "\\\\?\\C:\\w\\x "},
      {"forbidden_character", "\\\\?\\C:\\w\\a<b", "\\\\?\\C:\\w\\a<b"},
      {"forward_slash_is_a_name_character", "\\\\?\\C:\\w/x", "\\\\?\\C:\\w/x"},
      {"dot_component", "\\\\?\\C:\\w\\.\\x", "\\\\?\\C:\\w\\.\\x"},
      {"dotdot_component", "\\\\?\\C:\\w\\..\\x", "\\\\?\\C:\\w\\..\\x"},
      {"control_character", "\\\\?\\C:\\w\\a\tb", "\\\\?\\C:\\w\\a\tb"},
      {"unpaired_surrogate", "\\\\?\\C:\\w\\\xED\xA0\x80", "\\\\?\\C:\\w\\\xED\xA0\x80"},
      {"longer_than_260_units", long_path, long_path},
      {"exactly_260_units", limit_path, limit_path.substr(4)},
      {"verbatim_unc_stays", "\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"plain_path_stays", "C:\\w", "C:\\w"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_verbatim_path(c.path), c.shortened) << c.name;
}

// The whole path is 263 units and its plain form would be 259, so the verbatim form is kept here
// because of the single 256-unit name.
TEST(WindowsPathTest, NameLongerThan255UnitsKeepsTheVerbatimForm) {
  std::string path = "\\\\?\\C:\\" + std::string(256, 'n');
  EXPECT_EQ(shorten_verbatim_path(path), path);
}

// Only ASCII letters fold, so "É" and "é" stay different names. name_ends_with applies the same
// folding to a suffix.
TEST(WindowsPathTest, NamesAndPathsAsTheFileSystemComparesThem) {
  EXPECT_TRUE(names_equal(".TOVELIGNORE", ".tovelignore"));
  EXPECT_FALSE(names_equal("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_TRUE(name_ends_with("Team.CODE-WORKSPACE", ".code-workspace"));
  EXPECT_FALSE(name_ends_with("workspace", ".code-workspace"));

  // Containment ignores case, the verbatim prefix and a trailing separator. It needs a whole-name
  // boundary, so "u2" is not within "u", and a path is not within its own child.
  EXPECT_TRUE(path_is_within("c:\\users\\U\\.tovel-sandbox", "C:\\Users\\u"));
  EXPECT_TRUE(path_is_within("\\\\?\\C:\\Users\\u", "C:\\Users\\u\\"));
  EXPECT_TRUE(path_is_within("C:\\Users\\u", "C:\\"));
  EXPECT_FALSE(path_is_within("C:\\Users\\u2", "C:\\Users\\u"));
  EXPECT_FALSE(path_is_within("C:\\Users", "C:\\Users\\u"));
  EXPECT_FALSE(path_is_within("D:\\Users\\u", "C:\\Users"));

  EXPECT_TRUE(is_volume_root("C:\\"));
  EXPECT_TRUE(is_volume_root("d:/"));
  EXPECT_TRUE(is_volume_root("\\\\?\\C:\\"));
  EXPECT_TRUE(is_volume_root("\\\\server\\share\\"));
  EXPECT_FALSE(is_volume_root("C:\\w"));

  // UNC paths, pipes, GLOBALROOT and "\\.\C:" count as network or device paths. Drive,
  // verbatim-drive, relative, rooted and drive-relative paths do not.
  for (const char* remote : {"\\\\host\\share\\x", "//host/share", "\\\\.\\pipe\\x", "\\\\?\\UNC\\host\\s",
                             "\\\\?\\GLOBALROOT\\Device\\x", "\\\\.\\C:\\x"}) {
    EXPECT_TRUE(names_network_or_device(remote)) << remote;
  }
  for (const char* local : {"C:\\x", "\\\\?\\C:\\x", "..\\x", "\\x", "C:x"}) {
    EXPECT_FALSE(names_network_or_device(local)) << local;
  }

  // "." components are skipped and the trailing separator dropped. Each ancestor below the root is
  // listed, ending with the path itself, and a bare root yields no prefixes.
  EXPECT_EQ(path_prefixes("C:\\a\\.\\b\\"), (std::vector<std::string>{"C:\\a", "C:\\a\\b"}));
  EXPECT_TRUE(path_prefixes("C:\\").empty());
}

// A name that a plain path would keep is joined plainly. A name ending in a dot or space, or a
// device name, is joined under the normalised base in verbatim form: "c:/w/./x/" with "hooks "
// gives "\\?\C:\w\x\hooks ". With a relative base, or one holding "..", such a name yields
// nullopt.
TEST(WindowsPathTest, ListedNamesThatAPlainPathWouldChangeAreJoinedVerbatim) {
  EXPECT_EQ(join_listed_name("C:\\w", "a.txt"), "C:\\w\\a.txt");
  EXPECT_EQ(join_listed_name("C:\\w", "sub."), "\\\\?\\C:\\w\\sub.");
  EXPECT_EQ(join_listed_name("c:/w/./x/", "hooks "), "\\\\?\\C:\\w\\x\\hooks ");
  EXPECT_EQ(join_listed_name("\\\\?\\C:\\w", "CON"), "\\\\?\\C:\\w\\CON");
  EXPECT_EQ(join_listed_name("C:\\w\\..\\v", "nul"), std::nullopt);
  EXPECT_EQ(join_listed_name("w", "aux"), std::nullopt);
}

struct KeyCase {
  const char* name;
  const char* a;
  const char* b;
  bool same;
};

// Separators, repeated or trailing separators, "." components and drive-letter case do not change
// the key. Name case, "..", the verbatim prefix and rooted versus drive-relative form do.
TEST(WindowsPathTest, PathKeysIgnoreSeparatorsDotsAndDriveCase) {
  const KeyCase cases[] = {
      {"forward_and_back_slashes", "C:\\w\\x", "C:/w/x", true},
      {"repeated_separators", "C:\\w\\\\x", "C:\\w\\x", true},
      {"trailing_separator", "C:\\w\\", "C:\\w", true},
      {"dot_component", "C:\\w\\.\\x", "C:\\w\\x", true},
      {"drive_letter_case", "c:\\w", "C:\\w", true},
      {"name_case_counts", "C:\\W", "C:\\w", false},
      {"dotdot_counts", "C:\\w\\..\\x", "C:\\x", false},
      {"verbatim_differs_from_plain", "\\\\?\\C:\\w", "C:\\w", false},
      {"verbatim_drive_case", "\\\\?\\c:\\w", "\\\\?\\C:\\w", true},
      {"rooted_differs_from_drive_relative", "C:w", "C:\\w", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.a) == path_key(c.b), c.same) << c.name;
}

}  // namespace
}  // namespace sandbox
