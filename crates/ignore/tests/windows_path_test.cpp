/*
 * Checks PathComponents and path_file_name against tables of Windows-style paths. split() turns
 * each component into a short tag, so each row's expected list reads at a glance.
 */
#include "windows_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ignore {
namespace {

// Components written compactly: "P:" prefix, "/" root, "." current, ".." parent, "N:" name.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  PathComponents parts(path);
  while (auto c = parts.next()) {
    switch (c->kind) {
      case PathComponentKind::Prefix: out.push_back("P:" + std::string(c->text)); break;
      case PathComponentKind::RootDir: out.emplace_back("/"); break;
      case PathComponentKind::CurDir: out.emplace_back("."); break;
      case PathComponentKind::ParentDir: out.emplace_back(".."); break;
      case PathComponentKind::Normal: out.push_back("N:" + std::string(c->text)); break;
    }
  }
  return out;
}

using V = std::vector<std::string>;

// Rows cover both separators and repeats, dot handling, and drive letters that count only at the
// start and only with a letter. They also cover UNC and device prefixes, where a server alone is
// all prefix, and verbatim paths, where '/' is part of a name and ".b" stays: \\?\C:\a/.b\c gives
// "a/.b".
TEST(WindowsPathTest, ComponentsByTheWindowsRules) {
  struct Row {
    const char* name;
    const char* path;
    V components;
  };
  const Row rows[] = {
      {"relative_slashes", "a/b/c", {"N:a", "N:b", "N:c"}},
      {"relative_backslashes", "a\\b\\c", {"N:a", "N:b", "N:c"}},
      {"mixed_and_repeated", "a//b\\\\/c/", {"N:a", "N:b", "N:c"}},
      {"rooted", "/a", {"/", "N:a"}},
      {"rooted_backslash", "\\a", {"/", "N:a"}},
      {"dot_at_start_kept", "./a", {".", "N:a"}},
      {"dot_elsewhere_dropped", "a/./b/.", {"N:a", "N:b"}},
      {"dot_after_root_dropped", "/./a", {"/", "N:a"}},
      {"parent", "../a/..", {"..", "N:a", ".."}},
      {"three_dots_is_a_name", ".../a", {"N:...", "N:a"}},
      {"drive_relative", "C:notes/.x", {"P:C:", "N:notes", "N:.x"}},
      {"drive_absolute", "c:\\x", {"P:c:", "/", "N:x"}},
      {"drive_needs_a_letter", "1:x", {"N:1:x"}},
      {"drive_only_at_start", "a/C:b", {"N:a", "N:C:b"}},
      {"unc", "\\\\server\\share\\.x", {"P:\\\\server\\share", "/", "N:.x"}},
      {"unc_forward", "//server/.share/x", {"P://server/.share", "/", "N:x"}},
      {"unc_server_only", "\\\\server", {"P:\\\\server"}},
      {"device", "\\\\.\\COM1\\x", {"P:\\\\.\\COM1", "/", "N:x"}},
      {"verbatim_disk", "\\\\?\\C:\\a/.b\\c", {"P:\\\\?\\C:", "/", "N:a/.b", "N:c"}},
      {"verbatim_unc", "\\\\?\\UNC\\srv\\sh\\x", {"P:\\\\?\\UNC\\srv\\sh", "/", "N:x"}},
      {"verbatim_other", "\\\\?\\.vol\\x", {"P:\\\\?\\.vol", "/", "N:x"}},
      {"empty", "", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(split(r.path), r.components) << r.name;
}

// The file name is the last component unless that component is "..". "." components and trailing
// separators are skipped, and a path that is only a prefix or a root, such as "C:" or a UNC share,
// has none.
TEST(WindowsPathTest, FileNameIsTheLastOrdinaryComponent) {
  struct Row {
    const char* path;
    const char* name;  // nullptr: none
  };
  const Row rows[] = {
      {"a/b.rs", "b.rs"},          {"a\\b.rs", "b.rs"},       {"dir/Makefile/", "Makefile"},
      {"dir\\Makefile\\\\", "Makefile"}, {"a/b/.", "b"},        {"a/b/./.", "b"},
      {"b.rs", "b.rs"},            {".hidden", ".hidden"},    {"C:x", "x"},
      {"\\\\?\\C:\\a/b", "a/b"},   {"...", "..."},            {"a/..", nullptr},
      {"..", nullptr},             {".", nullptr},            {"", nullptr},
      {"/", nullptr},              {"C:", nullptr},           {"C:\\", nullptr},
      {"\\\\server\\share\\", nullptr},                       {"\\\\?\\C:", nullptr},
  };
  for (const Row& r : rows) {
    const auto name = path_file_name(r.path);
    // A nullptr in the row means no name is expected, which is compared as std::nullopt.
    if (r.name) {
      EXPECT_EQ(name, std::optional<std::string_view>(r.name)) << r.path;
    } else {
      EXPECT_EQ(name, std::nullopt) << r.path;
    }
  }
}

}  // namespace
}  // namespace ignore
