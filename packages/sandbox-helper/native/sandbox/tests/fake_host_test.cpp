// The fake machine's own path rules: the launcher's decisions are only as sound as the fake's reading of a path
// is close to Win32's.
#include "fake_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox::testing {
namespace {

using namespace std::string_literals;

// C:\w holds out\f, .git\config, a folder whose name ends in ". ", a junction lnk to D:\data\deep (D:\data holds
// an out folder too), sub\up, a symbolic link to "..\out", and a junction whose target needs the path rules.
void make_machine(FakeFileSystem& fs) {
  fs.add_file("C:\\w\\out\\f");
  fs.add_file("C:\\w\\.git\\config");
  fs.add_dir("C:\\w\\odd. ");
  fs.add_dir("D:\\data\\deep");
  fs.add_dir("D:\\data\\out");
  fs.add_junction("C:\\w\\lnk", "D:\\data\\deep");
  fs.add_symlink("C:\\w\\sub\\up", "..\\out", /*to_directory=*/true);
  fs.add_junction("C:\\w\\shouting", "C:\\W\\NOSUCH\\..\\OUT");
  fs.add_share("\\\\host\\C$", "C:");
  fs.map_drive("Z:", "\\\\host\\C$");
}

struct PathCase {
  const char* name;
  std::string path;
  std::optional<std::string> canonical;  // none: names nothing
};

TEST(FakeFileSystemTest, PathsAreReadAsWin32ReadsThem) {
  const PathCase cases[] = {
      {"nul_ends_the_path", "C:\\w\\.git\0\\config"s, "\\\\?\\C:\\w\\.git"},
      {"dotdot_goes_by_the_text_before_a_junction", "C:\\w\\lnk\\..\\out", "\\\\?\\C:\\w\\out"},
      {"dotdot_after_a_missing_name", "C:\\w\\nosuch\\..\\out", "\\\\?\\C:\\w\\out"},
      {"dotdot_above_the_root_stays_at_the_root", "C:\\..\\..\\w\\out", "\\\\?\\C:\\w\\out"},
      {"names_compare_without_case_and_keep_their_own", "c:\\W\\.GIT\\Config", "\\\\?\\C:\\w\\.git\\config"},
      {"last_name_loses_trailing_dots_and_spaces", "C:\\w\\out. .", "\\\\?\\C:\\w\\out"},
      {"one_trailing_dot_dropped_before_a_separator", "C:\\w\\out.\\f", "\\\\?\\C:\\w\\out\\f"},
      {"plain_path_cannot_name_a_trailing_space", "C:\\w\\odd. ", std::nullopt},
      {"verbatim_path_names_it_literally", "\\\\?\\C:\\w\\odd. ", "\\\\?\\C:\\w\\odd. "},
      {"verbatim_dotdot_names_nothing", "\\\\?\\C:\\w\\out\\..\\out", std::nullopt},
      {"relative_link_target_from_the_links_folder", "C:\\w\\sub\\up\\f", "\\\\?\\C:\\w\\out\\f"},
      {"link_target_read_by_the_same_rules", "C:\\w\\shouting\\F", "\\\\?\\C:\\w\\out\\f"},
      // The redirector names what it reached by the share, however the path reached it.
      {"share", "\\\\HOST\\c$\\w\\out\\..\\out", "\\\\?\\UNC\\host\\C$\\w\\out"},
      {"verbatim_share", "\\\\?\\UNC\\host\\C$\\w\\out", "\\\\?\\UNC\\host\\C$\\w\\out"},
      {"redirector_device", "\\\\.\\UNC\\host\\C$\\w", "\\\\?\\UNC\\host\\C$\\w"},
      {"mapped_drive", "Z:\\w\\out", "\\\\?\\UNC\\host\\C$\\w\\out"},
      {"unknown_share", "\\\\other\\C$\\w", std::nullopt},
      {"device_path_of_a_drive", "\\\\.\\C:\\w\\nosuch\\..\\out", "\\\\?\\C:\\w\\out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    make_machine(fs);
    auto canonical = fs.canonicalize(c.path);
    if (c.canonical) {
      ASSERT_TRUE(canonical) << canonical.error().message();
      EXPECT_EQ(*canonical, *c.canonical);
    } else {
      EXPECT_FALSE(canonical) << *canonical;
    }
  }
}

std::vector<std::string> names_in(FakeFileSystem& fs, const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_TRUE(fs.list_dir(dir, [&](const DirEntry& e) {
    names.push_back(e.name);
    return true;
  }));
  return names;
}

TEST(FakeFileSystemTest, EntriesKeepTheCaseTheyWereMadeWithAndWritesLandWhereTheSystemPutsThem) {
  FakeFileSystem fs;
  make_machine(fs);
  fs.add_file("C:\\W\\OUT\\F", "setup");                      // the existing entry, in another case
  ASSERT_TRUE(fs.write_file("C:\\w\\new. ", "made"));         // as "new"
  ASSERT_TRUE(fs.write_file("C:\\w\\lnk\\..\\Out\\f", "1"));  // C:\w\out\f, not D:\data\out\f
  ASSERT_TRUE(fs.append_file("c:\\w\\OUT\\F", "2"));
  ASSERT_TRUE(fs.create_dir_all("C:\\w\\lnk\\made"));  // through the junction

  EXPECT_EQ(names_in(fs, "C:\\w"), (std::vector<std::string>{"out", ".git", "odd. ", "lnk", "sub", "shouting", "new"}));
  EXPECT_EQ(names_in(fs, "c:\\W\\Out"), (std::vector<std::string>{"f"}));
  EXPECT_EQ(fs.content("C:\\w\\out\\f"), "12");
  EXPECT_EQ(fs.content("C:\\w\\new"), "made");
  EXPECT_TRUE(names_in(fs, "D:\\data\\out").empty());
  EXPECT_EQ(names_in(fs, "D:\\data\\deep"), (std::vector<std::string>{"made"}));
  EXPECT_FALSE(fs.write_file("\\\\?\\C:\\w\\..\\x", ""));
}

}  // namespace
}  // namespace sandbox::testing
