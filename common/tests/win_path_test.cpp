/*
 * One table defines how parse_windows_path splits a path into a prefix kind, the prefix text,
 * whether a root separator follows, and the rest. It also defines how WindowsPathNames then yields
 * the names of the rest. Both '/' and '\' separate names except after a prefix spelled "\\?\" with
 * backslashes, where only '\' does. Empty names from repeated separators are passed over, while
 * "." and ".." remain ordinary names.
 */
#include "win_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

using K = WindowsPrefixKind;
using Names = std::vector<std::string>;

// Expected parse of one path, with names listed in the order WindowsPathNames yields them.
struct ParseCase {
  const char* name;
  const char* path;
  K kind;
  const char* prefix;
  bool root;
  Names names;  // as WindowsPathNames gives them
};

// The one table of how a Windows path is read, for the file-type filter and the sandbox alike.
TEST(WindowsPathParseTest, PrefixRootAndNames) {
  // Traces: a drive needs an ASCII letter and must start the path, so "1:x" and "a/C:b" hold no
  // drive. A UNC prefix takes a server and a share even when the share begins with a dot. "\\.x\s"
  // is UNC, not a device, because the dot must stand alone. Under "\\?\UNC\", '/' is not a
  // separator, so "srv/sh" is the server and "x" the share, leaving no names. Lower-case "unc" is
  // not recognised and becomes a plain verbatim prefix.
  const ParseCase cases[] = {
      {"empty", "", K::kNone, "", false, {}},
      {"relative_slashes", "a/b/c", K::kNone, "", false, {"a", "b", "c"}},
      {"relative_backslashes", "a\\b\\c", K::kNone, "", false, {"a", "b", "c"}},
      {"mixed_and_repeated", "a//b\\\\/c/", K::kNone, "", false, {"a", "b", "c"}},
      {"rooted", "/a", K::kNone, "", true, {"a"}},
      {"rooted_backslash", "\\a", K::kNone, "", true, {"a"}},
      {"dots_are_names", "./a/./..", K::kNone, "", false, {".", "a", ".", ".."}},
      {"drive_relative", "C:notes/.x", K::kDrive, "C:", false, {"notes", ".x"}},
      {"drive_absolute", "c:\\x", K::kDrive, "c:", true, {"x"}},
      {"drive_repeated_root", "C:\\\\/x", K::kDrive, "C:", true, {"x"}},
      {"bare_drive", "C:", K::kDrive, "C:", false, {}},
      {"drive_needs_a_letter", "1:x", K::kNone, "", false, {"1:x"}},
      {"drive_only_at_start", "a/C:b", K::kNone, "", false, {"a", "C:b"}},
      {"unc", "\\\\server\\share\\.x", K::kUnc, "\\\\server\\share", true, {".x"}},
      {"unc_forward", "//server/.share/x", K::kUnc, "//server/.share", true, {"x"}},
      {"unc_mixed", "/\\server/share", K::kUnc, "/\\server/share", false, {}},
      {"unc_server_only", "\\\\server", K::kUnc, "\\\\server", false, {}},
      {"unc_empty_share", "\\\\server\\", K::kUnc, "\\\\server\\", false, {}},
      {"device", "\\\\.\\COM1\\x", K::kDevice, "\\\\.\\COM1", true, {"x"}},
      {"device_drive", "\\\\.\\C:\\x", K::kDevice, "\\\\.\\C:", true, {"x"}},
      {"device_forward", "//./pipe/x", K::kDevice, "//./pipe", true, {"x"}},
      {"device_alone", "\\\\.", K::kDevice, "\\\\.", false, {}},
      // Only "\\?\" written with backslashes is verbatim; the system normalises the other spellings as it
      // does "\\.\".
      {"question_mark_forward_is_device", "//?/C:/x", K::kDevice, "//?/C:", true, {"x"}},
      {"question_mark_mixed_is_device", "\\\\?/C:\\x", K::kDevice, "\\\\?/C:", true, {"x"}},
      {"dot_name_is_unc", "\\\\.x\\s", K::kUnc, "\\\\.x\\s", false, {}},
      {"verbatim_disk", "\\\\?\\C:\\a/.b\\c", K::kVerbatimDisk, "\\\\?\\C:", true, {"a/.b", "c"}},
      {"verbatim_disk_without_root", "\\\\?\\C:x", K::kVerbatimDisk, "\\\\?\\C:", false, {"x"}},
      {"verbatim_dots_are_names", "\\\\?\\C:\\w\\.\\..", K::kVerbatimDisk, "\\\\?\\C:", true, {"w", ".", ".."}},
      {"verbatim_empty_name_passed_over", "\\\\?\\C:\\\\x", K::kVerbatimDisk, "\\\\?\\C:", true, {"x"}},
      {"verbatim_unc", "\\\\?\\UNC\\srv\\sh\\x", K::kVerbatimUnc, "\\\\?\\UNC\\srv\\sh", true, {"x"}},
      {"verbatim_unc_forward_is_a_name", "\\\\?\\UNC\\srv/sh\\x", K::kVerbatimUnc, "\\\\?\\UNC\\srv/sh\\x", false,
       {}},
      {"verbatim_unc_lower_case_is_other", "\\\\?\\unc\\srv", K::kVerbatim, "\\\\?\\unc", true, {"srv"}},
      {"verbatim_alone", "\\\\?\\", K::kVerbatim, "\\\\?\\", false, {}},
      {"verbatim_unc_alone", "\\\\?\\UNC\\", K::kVerbatimUnc, "\\\\?\\UNC\\", false, {}},
      {"verbatim_other", "\\\\?\\.vol\\x", K::kVerbatim, "\\\\?\\.vol", true, {"x"}},
      {"verbatim_globalroot", "\\\\?\\GLOBALROOT\\Device\\x", K::kVerbatim, "\\\\?\\GLOBALROOT", true,
       {"Device", "x"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowsPath p = parse_windows_path(c.path);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.prefix, c.prefix);
    EXPECT_EQ(p.has_root, c.root);
    Names names;
    WindowsPathNames parts(p);
    while (auto n = parts.next()) names.emplace_back(*n);
    EXPECT_EQ(names, c.names);
  }
}

TEST(WindowsPathParseTest, RestStartsAfterTheRoot) {
  // After a drive, every separator in the run counts as the root, so "C:\\/w\x" leaves "w\x". A
  // verbatim prefix takes only one separator, so its rest keeps the second backslash.
  EXPECT_EQ(parse_windows_path("C:\\\\/w\\x").rest, "w\\x");
  EXPECT_EQ(parse_windows_path("\\\\?\\C:\\\\w").rest, "\\w");  // verbatim: one separator is the root
  EXPECT_EQ(parse_windows_path("C:w").rest, "w");
  // separates tells whether a byte splits names in this path: under a verbatim prefix only '\'
  // does, elsewhere '/' does too.
  EXPECT_TRUE(parse_windows_path("\\\\?\\C:\\a").separates('\\'));
  EXPECT_FALSE(parse_windows_path("\\\\?\\C:\\a").separates('/'));
  EXPECT_TRUE(parse_windows_path("C:\\a").separates('/'));
}

}  // namespace
}  // namespace common
