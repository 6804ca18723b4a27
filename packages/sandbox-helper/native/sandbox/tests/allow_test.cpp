/*
 * Checks how collect_allow_paths turns an AllowPolicy, a launch folder, the child's environment
 * and a host into the sets a launch uses, or into an error that refuses the launch. Those sets are
 * writable roots, protected paths, sealed folders, watched control files, known git folders and
 * protected paths outside every root. Each case builds a FakeFileSystem, and where needed a
 * launcher environment, runs the collection and compares results as sets, so order never matters.
 * Later groups test the pieces on their own: find_protected_files with its ScanBudget,
 * add_existing_path, resolve_git_dir, and the two reports that run after the command, fed the
 * watched and git_folders results collected before it.
 */
#include "win32/allow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "win32/path_rules.h"

namespace sandbox {
namespace {

using testing::FakeEnvironment;
using testing::FakeFileSystem;
using testing::FakeHost;

// Copies the set's paths into a std::set, so each comparison ignores the order in which the
// PathSet lists them.
std::set<std::string> members(const PathSet& set) {
  auto paths = set.paths();
  return {paths.begin(), paths.end()};
}

// The sets of a launch that must succeed.
AllowSets sets_of(common::Result<AllowSets> result) {
  // On failure this records a non-fatal failure carrying the error's message and returns empty
  // sets, so the test goes on and its set comparisons fail visibly instead of dereferencing an
  // empty result. The streamed message is evaluated only when the check fails, so error() is never
  // asked of a success.
  EXPECT_TRUE(result) << result.error().message();
  return result ? std::move(*result) : AllowSets{};
}

// Every launch built here grants a writable workspace. Extra paths become additional writable
// roots, and disable_tmp keeps TEMP and TMP out of them. Fields not named keep their defaults, so
// block_git_writes stays off unless a case sets it.
AllowPolicy readwrite(std::vector<std::string> extra = {}, bool disable_tmp = false) {
  return AllowPolicy{.workspace_readwrite = true, .additional_readwrite_paths = std::move(extra),
                     .disable_tmp_write = disable_tmp};
}

// The workspace of the worked example: C:\w with .vscode, .tovel\{rules,hooks,mcp.json} and a repository.
void make_example_workspace(FakeFileSystem& fs) {
  // With TEMP at C:\t the expected result is: writable C:\w, .tovel\rules and C:\t; protected
  // .vscode, .tovel\hooks, .tovel\mcp.json, .git\config, .git\hooks and team.code-workspace.
  fs.add_dir("C:\\w\\.vscode");
  fs.add_dir("C:\\w\\.tovel\\rules");
  fs.add_dir("C:\\w\\.tovel\\hooks");
  fs.add_file("C:\\w\\.tovel\\mcp.json", "{}");
  fs.add_file("C:\\w\\.git\\config", "[core]");
  fs.add_dir("C:\\w\\.git\\hooks");
  // HEAD is not among the expected protected paths; of this folder only config and hooks are.
  fs.add_file("C:\\w\\.git\\HEAD", "ref: refs/heads/main");
  fs.add_file("C:\\w\\src\\main.c");
  fs.add_file("C:\\w\\team.code-workspace");
  fs.add_dir("C:\\t");
}

TEST(AllowSetsTest, ExampleWorkspace) {
  FakeHost h;
  make_example_workspace(h.fs);
  // TEMP and TMP differ only by a trailing backslash and both name C:\t, which the writable set
  // holds once.
  ChildEnv env{{"TEMP", "C:\\t"}, {"TMP", "C:\\t\\"}};
  AllowSets sets = sets_of(collect_allow_paths(readwrite(), "C:\\w", env, h.host));
  // Inside .tovel the rules folder stays writable while hooks and mcp.json are protected, so the
  // entries of .tovel are judged one by one, not as a whole.
  EXPECT_EQ(members(sets.writable), (std::set<std::string>{"C:\\w", "C:\\w\\.tovel\\rules", "C:\\t"}));
  EXPECT_EQ(members(sets.protected_paths),
            (std::set<std::string>{"C:\\w\\.vscode", "C:\\w\\.tovel\\hooks", "C:\\w\\.tovel\\mcp.json",
                                   "C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\team.code-workspace"}));
}

// With a default AllowPolicy no workspace is writable. The collection returns empty sets and, as
// the call count of zero shows, never touches the file system, even though TEMP names an existing
// folder.
TEST(AllowSetsTest, OtherPoliciesReadNothing) {
  FakeHost h;
  make_example_workspace(h.fs);
  AllowSets sets = sets_of(collect_allow_paths(AllowPolicy{}, "C:\\w", ChildEnv{{"TEMP", "C:\\t"}}, h.host));
  EXPECT_TRUE(sets.writable.empty());
  EXPECT_TRUE(sets.protected_paths.empty());
  EXPECT_EQ(h.fs.calls(), 0);
}

// One case about a single root's entries. prepare adds to a fake that already holds C:\w. writable
// lists only what joins C:\w, because the loop adds C:\w itself.
struct RootCase {
  const char* name;
  void (*prepare)(FakeFileSystem&);
  std::set<std::string> writable;   // besides C:\w
  std::set<std::string> protected_paths;
};

TEST(AllowSetsTest, ConfigurationEntriesOfARoot) {
  const RootCase cases[] = {
      {"tovel_entry_names_are_case_sensitive",
       [](FakeFileSystem& fs) {
         // Names are matched byte for byte here. Rules with a capital R is not the writable rules
         // folder, so it is protected, while commands and worktrees stay writable.
         fs.add_dir("C:\\w\\.tovel\\Rules");
         fs.add_dir("C:\\w\\.tovel\\commands");
         fs.add_dir("C:\\w\\.tovel\\worktrees");
       },
       {"C:\\w\\.tovel\\commands", "C:\\w\\.tovel\\worktrees"},
       {"C:\\w\\.tovel\\Rules"}},
      // A file of one of those names may be a second link to a file anywhere on the volume (the user's
      // .gitconfig, a shell profile): it is closed like every other entry.
      {"tovel_entries_opened_only_as_folders",
       [](FakeFileSystem& fs) {
         // Entries named rules and worktrees that are files, not folders, are protected rather
         // than made writable; only the commands folder keeps write access.
         fs.add_file("C:\\w\\.tovel\\rules");
         fs.add_file("C:\\w\\.tovel\\worktrees");
         fs.add_dir("C:\\w\\.tovel\\commands");
       },
       {"C:\\w\\.tovel\\commands"},
       {"C:\\w\\.tovel\\rules", "C:\\w\\.tovel\\worktrees"}},
      {"vscode_junction_not_protected",
       [](FakeFileSystem& fs) {
         // A .vscode that is a junction (here) or a directory symlink (next case) is neither
         // protected nor writable.
         fs.add_dir("C:\\elsewhere");
         fs.add_junction("C:\\w\\.vscode", "C:\\elsewhere");
       },
       {},
       {}},
      {"vscode_directory_symlink_not_protected",
       [](FakeFileSystem& fs) {
         fs.add_dir("C:\\elsewhere");
         fs.add_symlink("C:\\w\\.vscode", "C:\\elsewhere", /*to_directory=*/true);
       },
       {},
       {}},
      {"vscode_file_not_protected", [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.vscode"); }, {}, {}},
      {"tovel_junction_not_listed",
       [](FakeFileSystem& fs) {
         // When .tovel itself is a junction, nothing under its target is listed, so its rules and
         // hooks folders add no entries.
         fs.add_dir("C:\\elsewhere\\hooks");
         fs.add_dir("C:\\elsewhere\\rules");
         fs.add_junction("C:\\w\\.tovel", "C:\\elsewhere");
       },
       {},
       {}},
      {"links_inside_tovel_skipped",
       [](FakeFileSystem& fs) {
         // Links inside .tovel are skipped whatever their name, so neither rules nor hooks appears
         // in either set; the plain settings.json is protected.
         fs.add_dir("C:\\elsewhere");
         fs.add_junction("C:\\w\\.tovel\\rules", "C:\\elsewhere");
         fs.add_symlink("C:\\w\\.tovel\\hooks", "C:\\elsewhere", /*to_directory=*/true);
         fs.add_file("C:\\w\\.tovel\\settings.json");
       },
       {},
       {"C:\\w\\.tovel\\settings.json"}},
      {"unreadable_tovel_entry_skipped",
       [](FakeFileSystem& fs) {
         // An entry that cannot be read is left out without failing the launch; its sibling other
         // is still protected.
         fs.add_file("C:\\w\\.tovel\\secret");
         fs.make_unreadable("C:\\w\\.tovel\\secret");
         fs.add_file("C:\\w\\.tovel\\other");
       },
       {},
       {"C:\\w\\.tovel\\other"}},
      {"tovel_name_not_unicode_protected",
       [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.tovel\\rules\xED\xA0\x80"); },
       {},
       {"\\\\?\\C:\\w\\.tovel\\rules\xED\xA0\x80"}},
      {"unlistable_tovel_adds_nothing",
       [](FakeFileSystem& fs) {
         // A .tovel that cannot be listed gives neither the writable rules folder nor any
         // protected entry, and the launch still succeeds.
         fs.add_dir("C:\\w\\.tovel\\rules");
         fs.make_unlistable("C:\\w\\.tovel");
       },
       {},
       {}},
      {"git_config_link_and_hooks_file_not_protected",
       [](FakeFileSystem& fs) {
         // Here neither the config that is a file symlink nor the hooks entry that is a plain file
         // ends up in the protected set.
         fs.add_file("C:\\real-config");
         fs.add_symlink("C:\\w\\.git\\config", "C:\\real-config", /*to_directory=*/false);
         fs.add_file("C:\\w\\.git\\hooks");
       },
       {},
       {}},
      // The main repository lies in the workspace: outside every root the command could not write it anyway.
      {"linked_worktree_protects_the_main_repository",
       [](FakeFileSystem& fs) {
         fs.add_file("C:\\w\\.git", "gitdir: C:\\w\\main\\.git\\worktrees\\w\n");
         fs.add_file("C:\\w\\main\\.git\\worktrees\\w\\commondir", "../..\n");
         fs.add_file("C:\\w\\main\\.git\\config");
         fs.add_dir("C:\\w\\main\\.git\\hooks");
       },
       {},
       // The pointer file and the commondir file decide where git looks; the walk of the main repository's
       // worktrees folder reaches the same commondir again, and takes it for the folder already handled.
       {"C:\\w\\.git", "C:\\w\\main\\.git\\worktrees\\w\\commondir", "\\\\?\\C:\\w\\main\\.git\\config",
        "\\\\?\\C:\\w\\main\\.git\\hooks"}},
  };
  // Each case gets its own FakeHost and an empty child environment. C:\w is made before prepare
  // runs, so cases only add what lies inside or beside it.
  for (const auto& c : cases) {
    FakeHost h;
    h.fs.add_dir("C:\\w");
    c.prepare(h.fs);
    AllowSets sets = sets_of(collect_allow_paths(readwrite(), "C:\\w", ChildEnv{}, h.host));
    // The case lists only what joins the launch folder; C:\w is added here because every case
    // launches there.
    std::set<std::string> writable = c.writable;
    writable.insert("C:\\w");
    EXPECT_EQ(members(sets.writable), writable) << c.name;
    EXPECT_EQ(members(sets.protected_paths), c.protected_paths) << c.name;
  }
}

// extra holds additional writable paths, with relative ones taken against launch_dir; writable is
// the full expected set.
struct RootsCase {
  const char* name;
  std::string launch_dir;
  std::vector<std::string> extra;
  std::set<std::string> writable;
};

TEST(AllowSetsTest, RootsAreResolvedCanonicalisedAndShortened) {
  const RootsCase cases[] = {
      {"relative_extra_under_launch_dir", "C:\\w", {"sub"}, {"C:\\w", "C:\\w\\sub"}},
      {"absolute_extra_unchanged", "C:\\w", {"D:\\data"}, {"C:\\w", "D:\\data"}},
      {"missing_extra_adds_nothing", "C:\\w", {"nope", "D:\\nope"}, {"C:\\w"}},
      {"root_listed_twice_is_one_member", "C:\\w", {"C:\\w", "c:/w/", "."}, {"C:\\w"}},
      {"root_below_a_link_resolved", "C:\\w", {"C:\\link\\sub"}, {"C:\\w", "D:\\data\\sub"}},
      {"reserved_name_keeps_verbatim_form", "C:\\w\\aux.txt", {}, {"\\\\?\\C:\\w\\aux.txt"}},
      {"forward_slashes_canonicalised", "C:/w/sub", {}, {"C:\\w\\sub"}},
      {"relative_launch_dir_is_not_doubled", "w", {}, {"C:\\cwd\\w"}},
      {"missing_launch_dir", "C:\\gone", {}, {}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    // aux.txt is a device name with an extension, made a real folder here so the verbatim form
    // names something that exists.
    h.fs.add_dir("C:\\w\\sub");
    h.fs.add_dir("C:\\w\\aux.txt");
    h.fs.add_dir("D:\\data\\sub");
    h.fs.add_dir("C:\\cwd\\w");
    // C:\link lies outside C:\w, and the root reached through it is accepted once resolved, as the
    // layout case junction_outside_every_writable_root_is_fine also expects.
    h.fs.add_junction("C:\\link", "D:\\data");
    AllowSets sets = sets_of(collect_allow_paths(readwrite(c.extra), c.launch_dir, ChildEnv{}, h.host));
    EXPECT_EQ(members(sets.writable), c.writable) << c.name;
  }
}

TEST(AllowSetsTest, LongCanonicalPathKeepsTheVerbatimForm) {
  FakeHost h;
  const std::string deep = "C:\\" + std::string(200, 'a') + "\\" + std::string(100, 'b');
  h.fs.add_dir(deep);
  AllowSets sets = sets_of(collect_allow_paths(readwrite(), deep, ChildEnv{}, h.host));
  EXPECT_EQ(members(sets.writable), (std::set<std::string>{"\\\\?\\" + deep}));
}

// env is the command's environment and process is the launcher's own. disable_tmp is passed to
// readwrite, and writable is the full expected set.
struct TempCase {
  const char* name;
  ChildEnv env;
  std::vector<std::pair<std::string, std::string>> process;
  bool disable_tmp;
  std::set<std::string> writable;
};

// Worked cases: TEMP C:\t1 with TMP c:/t1/ give C:\t1 once. A TEMP in the child environment
// shadows the launcher's TEMP of C:\t2. With neither variable in the child environment, the
// launcher's TMP C:\t2 is taken. A TEMP equal to the launch folder adds nothing new. A relative t1
// is not resolved and adds nothing. A lower-case temp in the child environment is not read as
// TEMP.
TEST(AllowSetsTest, TempDirectories) {
  const TempCase cases[] = {
      {"both", {{"TEMP", "C:\\t1"}, {"TMP", "C:\\t2"}}, {}, false, {"C:\\w", "C:\\t1", "C:\\t2"}},
      {"disabled", {{"TEMP", "C:\\t1"}, {"TMP", "C:\\t2"}}, {}, true, {"C:\\w"}},
      {"same_value_once", {{"TEMP", "C:\\t1"}, {"TMP", "c:/t1/"}}, {}, false, {"C:\\w", "C:\\t1"}},
      {"child_env_wins", {{"TEMP", "C:\\t1"}}, {{"TEMP", "C:\\t2"}}, false, {"C:\\w", "C:\\t1"}},
      {"process_fallback", {}, {{"TMP", "C:\\t2"}}, false, {"C:\\w", "C:\\t2"}},
      {"missing_directory_skipped", {{"TEMP", "C:\\none"}}, {}, false, {"C:\\w"}},
      {"equal_to_launch_dir", {{"TEMP", "C:\\w\\"}}, {}, false, {"C:\\w"}},
      {"taken_literally_not_resolved", {{"TEMP", "t1"}}, {}, false, {"C:\\w"}},
      {"lower_case_name_in_child_env_ignored", {{"temp", "C:\\t1"}}, {}, false, {"C:\\w"}},
  };
  for (const auto& c : cases) {
    // C:\t1 and C:\t2 exist in every case and C:\none never does, so a TEMP naming an absent
    // folder is shown to be dropped rather than turned into an error.
    FakeHost h(FakeEnvironment(c.process));
    h.fs.add_dir("C:\\w");
    h.fs.add_dir("C:\\t1");
    h.fs.add_dir("C:\\t2");
    AllowSets sets = sets_of(collect_allow_paths(readwrite({}, c.disable_tmp), "C:\\w", c.env, h.host));
    EXPECT_EQ(members(sets.writable), c.writable) << c.name;
  }
}

// A missing path and a symlink whose target is gone are both refused, leaving the set empty. The
// three spellings of C:\w (repeated, lower case, trailing separator) end up as a single member.
TEST(AddExistingPathTest, InsertsOnlyExistingPathsOnce) {
  FakeFileSystem fs;
  fs.add_dir("C:\\w");
  fs.add_symlink("C:\\dangling", "C:\\gone", /*to_directory=*/false);
  PathSet set;
  add_existing_path(set, "C:\\missing", fs);
  add_existing_path(set, "C:\\dangling", fs);
  EXPECT_TRUE(set.empty());
  add_existing_path(set, "C:\\w", fs);
  add_existing_path(set, "C:\\w", fs);
  add_existing_path(set, "c:\\w\\", fs);
  EXPECT_EQ(members(set), (std::set<std::string>{"C:\\w"}));
}

// ---- workspace layouts a command may leave behind -------------------------------------------------------

struct LayoutCase {
  const char* name;
  void (*prepare)(FakeFileSystem&);
  // Writable paths beyond the launch folder, passed through readwrite; relative ones are taken
  // against launch_dir.
  std::vector<std::string> extra = {};
  ChildEnv env = {};
  // Copied into the policy. In the cases below it adds each .git folder itself to the protected
  // set, nested ones included.
  bool block_git_writes = false;
  std::string launch_dir = "C:\\w";
  // Unlike in RootCase, this is the whole expected writable set, launch folder included.
  std::set<std::string> writable = {"C:\\w"};
  std::set<std::string> protected_paths = {};
  // Folders expected in the sealed set; the cases with a .tovel folder expect it here.
  std::set<std::string> sealed = {};
  std::string error = {};                          // when the launch must be refused: a part of its message
  std::string note = {};                           // a part of a debug line the launch must give
  std::string warning = {};                        // a part of a line the launch must show on standard error
  std::vector<std::string> command_writable = {};  // folders whose access list lets the command add entries
  std::set<std::string> watched = {};              // absent control files looked for after the command, if given
  std::vector<std::pair<std::string, std::string>> launcher_env = {};  // the launcher's own, beside its profile
  std::set<std::string> outside_roots = {};        // protected paths outside every root
};

// Writes the three entries these tests use for a git folder: a config file, a hooks folder and a
// HEAD file. The expectations protect config and hooks, and never HEAD.
void git_folder_with_config(FakeFileSystem& fs, const std::string& dir) {
  fs.add_file(dir + "\\config");
  fs.add_dir(dir + "\\hooks");
  fs.add_file(dir + "\\HEAD", "ref: refs/heads/main\n");
}

TEST(AllowSetsTest, WorkspaceLayoutsGiveTheirAllowAndProtectedSets) {
  const LayoutCase cases[] = {
      {.name = "commondir_of_a_git_folder",
       .prepare =
           [](FakeFileSystem& fs) {
             // The commondir text ..\shared is taken against C:\w\.git, giving C:\w\shared. That
             // folder's config and hooks are expected in verbatim form, and the commondir file
             // itself is protected too.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\commondir", "..\\shared\n");
             git_folder_with_config(fs, "C:\\w\\shared");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.git\\commondir",
                           "\\\\?\\C:\\w\\shared\\config", "\\\\?\\C:\\w\\shared\\hooks"}},
      {.name = "submodule_git_folders",
       .prepare =
           [](FakeFileSystem& fs) {
             git_folder_with_config(fs, "C:\\w\\.git");
             // Modules nest: lib holds its own modules\inner, and vendor\deep sits two levels
             // below modules, as a submodule whose name holds a slash would.
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib\\modules\\inner");
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\vendor\\deep");  // a name with a slash
             // A config inside lib's objects folder must not be taken for a git folder's
             // configuration, so it stays unprotected.
             fs.add_file("C:\\w\\.git\\modules\\lib\\objects\\config");         // data, not a git folder
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.git\\modules\\lib\\config",
                           "C:\\w\\.git\\modules\\lib\\hooks", "C:\\w\\.git\\modules\\lib\\modules\\inner\\config",
                           "C:\\w\\.git\\modules\\lib\\modules\\inner\\hooks",
                           "C:\\w\\.git\\modules\\vendor\\deep\\config", "C:\\w\\.git\\modules\\vendor\\deep\\hooks"}},
      {.name = "submodule_working_trees_inside_the_workspace",
       .prepare =
           [](FakeFileSystem& fs) {
             git_folder_with_config(fs, "C:\\w\\.git");
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
             // The pointer file in a submodule's working tree is itself protected; its target,
             // modules\lib, is already covered by the line above.
             fs.add_file("C:\\w\\lib\\.git", "gitdir: ../.git/modules/lib\n");
             // An upper-case .GIT holding its own config and HEAD is found as a git folder, and
             // its commondir file is protected with it.
             git_folder_with_config(fs, "C:\\w\\vendor\\old\\.GIT");  // not absorbed: a folder of its own
             fs.add_file("C:\\w\\vendor\\old\\.GIT\\commondir", "..\n");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.git\\modules\\lib\\config",
                           "C:\\w\\.git\\modules\\lib\\hooks", "C:\\w\\lib\\.git", "C:\\w\\vendor\\old\\.GIT\\config",
                           "C:\\w\\vendor\\old\\.GIT\\hooks", "C:\\w\\vendor\\old\\.GIT\\commondir"}},
      {.name = "worktree_git_folders",
       .prepare =
           [](FakeFileSystem& fs) {
             git_folder_with_config(fs, "C:\\w\\.git");
             // config.worktree is protected, as are the commondir and config of the linked
             // worktree folder wt.
             fs.add_file("C:\\w\\.git\\config.worktree");
             fs.add_file("C:\\w\\.git\\worktrees\\wt\\commondir", "../..\n");
             fs.add_file("C:\\w\\.git\\worktrees\\wt\\config");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.git\\config.worktree",
                           "C:\\w\\.git\\worktrees\\wt\\commondir", "C:\\w\\.git\\worktrees\\wt\\config"}},
      // Outside every root, but open to the command through an earlier launch's grant.
      {.name = "local_pointer_file",
       .prepare =
           [](FakeFileSystem& fs) {
             // command_writable makes the probe report C:\repo writable by the command, so its
             // config and hooks are protected and also listed in outside_roots.
             fs.add_file("C:\\w\\.git", "gitdir: C:\\repo\n");
             git_folder_with_config(fs, "C:\\repo");
           },
       .protected_paths = {"C:\\w\\.git", "C:\\repo\\config", "C:\\repo\\hooks"},
       .command_writable = {"C:\\repo"},
       .outside_roots = {"C:\\repo\\config", "C:\\repo\\hooks"}},
      {.name = "pointer_to_a_unc_path_not_followed",
       .prepare = [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.git", "gitdir: \\\\host\\share\\x\n"); },
       .protected_paths = {"C:\\w\\.git"},
       .note = "Not following C:\\w\\.git: \\\\host\\share\\x is a network or device path"},
      {.name = "pointer_to_a_unc_path_with_forward_slashes_not_followed",
       .prepare = [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.git", "gitdir: //host/share/x"); },
       .protected_paths = {"C:\\w\\.git"},
       .note = "is a network or device path"},
      {.name = "pointer_to_a_pipe_not_followed",
       .prepare = [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.git", "gitdir: \\\\.\\pipe\\x"); },
       .protected_paths = {"C:\\w\\.git"},
       .note = "is a network or device path"},
      {.name = "pointer_to_a_verbatim_unc_path_not_followed",
       .prepare = [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.git", "gitdir: \\\\?\\UNC\\host\\share"); },
       .protected_paths = {"C:\\w\\.git"},
       .note = "is a network or device path"},
      {.name = "commondir_on_a_unc_path_not_followed",
       .prepare =
           [](FakeFileSystem& fs) {
             // The commondir naming a share is protected as a file but not followed, and a debug
             // note names it.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\commondir", "\\\\host\\share\\common");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.git\\commondir"},
       .note = "Not following C:\\w\\.git\\commondir"},
      {.name = "launch_folder_is_the_profile",
       .prepare = [](FakeFileSystem&) {},
       .launch_dir = "C:\\Users\\u",
       .error = "Writable path C:\\Users\\u holds the profile folder"},
      {.name = "extra_path_holds_the_profile",
       .prepare = [](FakeFileSystem&) {},
       .extra = {"C:\\Users"},
       .error = "Writable path C:\\Users holds the profile folder"},
      {.name = "extra_path_is_the_state_folder",
       .prepare = [](FakeFileSystem&) {},
       .extra = {"C:\\Users\\u\\.tovel-sandbox"},
       .error = "holds the sandbox state folder"},
      {.name = "temp_is_the_profile",
       .prepare = [](FakeFileSystem&) {},
       .env = {{"TEMP", "C:\\Users\\u\\"}},
       .error = "Writable path C:\\Users\\u\\ holds the profile folder"},
      {.name = "extra_path_is_a_drive_root",
       .prepare = [](FakeFileSystem&) {},
       .extra = {"D:\\"},
       .error = "Writable path D:\\ is the root of a drive"},
      {.name = "extra_path_is_a_junction_inside_the_workspace",
       .prepare =
           [](FakeFileSystem& fs) {
             // The extra path out is a junction leading into the profile. It is refused by name
             // and never resolved to its target.
             fs.add_dir("C:\\Users\\u\\Startup");
             fs.add_junction("C:\\w\\out", "C:\\Users\\u\\Startup");
           },
       .extra = {"out"},
       .error = "Writable path out is a symbolic link or junction"},
      {.name = "extra_path_below_a_symlink_inside_the_workspace",
       .prepare =
           [](FakeFileSystem& fs) {
             // The link lies inside the writable C:\w and the extra path only passes through it;
             // the message names the root the link lies in.
             fs.add_dir("D:\\elsewhere\\deep");
             fs.add_symlink("C:\\w\\lnk", "D:\\elsewhere", /*to_directory=*/true);
           },
       .extra = {"C:\\w\\lnk\\deep"},
       .error = "is reached through a link inside writable path C:\\w"},
      {.name = "junction_outside_every_writable_root_is_fine",
       .prepare =
           [](FakeFileSystem& fs) {
             // Compare the two cases above: this junction lies outside every writable root, so the
             // root below it resolves to D:\data\sub and is granted.
             fs.add_dir("D:\\data\\sub");
             fs.add_junction("C:\\link", "D:\\data");
           },
       .extra = {"C:\\link\\sub"},
       .writable = {"C:\\w", "D:\\data\\sub"}},
      // ---- roots on shares and devices: the texts cannot say which local folder they stand for
      {.name = "profile_through_an_administrative_share",
       .prepare = [](FakeFileSystem& fs) { fs.add_share("\\\\localhost\\C$", "C:"); },
       .extra = {"\\\\localhost\\C$\\Users\\u"},
       .error = "Writable path \\\\localhost\\C$\\Users\\u is a network or device path"},
      {.name = "state_folder_through_a_verbatim_share_path",
       .prepare = [](FakeFileSystem& fs) { fs.add_share("\\\\localhost\\C$", "C:"); },
       .extra = {"\\\\?\\UNC\\localhost\\C$\\Users\\u\\.tovel-sandbox"},
       .error = "is a network or device path"},
      {.name = "shim_folder_through_the_redirector_device",
       .prepare = [](FakeFileSystem& fs) { fs.add_share("\\\\127.0.0.1\\c$", "C:"); },
       .extra = {"\\\\.\\UNC\\127.0.0.1\\c$\\Users\\u\\.sbx-denybin"},
       .error = "is a network or device path"},
      {.name = "profile_on_a_mapped_drive",
       .prepare =
           [](FakeFileSystem& fs) {
             fs.add_share("\\\\localhost\\C$", "C:");
             fs.map_drive("Z:", "\\\\localhost\\C$");
           },
       .extra = {"Z:\\Users\\u"},
       .error = "Writable path Z:\\Users\\u is a network or device path"},
      {.name = "launch_folder_on_a_mapped_drive",
       .prepare =
           [](FakeFileSystem& fs) {
             // Even the launch folder is refused on a mapped drive, though D:\w behind it exists.
             fs.add_share("\\\\server\\projects", "D:");
             fs.map_drive("P:", "\\\\server\\projects");
             fs.add_dir("D:\\w");
           },
       .launch_dir = "P:\\w",
       .error = "Writable path P:\\w is a network or device path"},
      {.name = "temp_on_a_share",
       .prepare =
           [](FakeFileSystem& fs) {
             // A TEMP naming a share is refused outright, not skipped like a TEMP that names a
             // missing folder.
             fs.add_share("\\\\server\\tmp", "D:");
             fs.add_dir("D:\\t");
           },
       .env = {{"TEMP", "\\\\server\\tmp\\t"}},
       .error = "is a network or device path"},
      {.name = "local_folder_in_device_spelling",
       .prepare = [](FakeFileSystem& fs) { fs.add_dir("C:\\w\\sub"); },
       .extra = {"\\\\.\\C:\\w\\sub"},
       .error = "is a network or device path"},
      {.name = "missing_share_path_is_not_granted",
       .prepare = [](FakeFileSystem&) {},
       .extra = {"\\\\nowhere\\share\\x"}},
      {.name = "relative_extra_path_climbing_out",
       .prepare = [](FakeFileSystem&) {},
       .extra = {"..\\Users\\u"},
       .error = "Writable path ..\\Users\\u leaves the launch folder"},
      {.name = "relative_extra_path_with_a_root_but_no_drive",
       .prepare = [](FakeFileSystem&) {},
       .extra = {"\\Users\\u"},
       .error = "leaves the launch folder"},
      {.name = "relative_extra_path_with_a_drive_but_no_root",
       .prepare = [](FakeFileSystem&) {},
       .extra = {"C:x"},
       .error = "leaves the launch folder"},
      {.name = "relative_extra_path_staying_below",
       .prepare =
           [](FakeFileSystem& fs) {
             fs.add_dir("C:\\w\\a");
             fs.add_dir("C:\\w\\b");
           },
       .extra = {"a\\..\\b"},
       .writable = {"C:\\w", "C:\\w\\b"}},
      {.name = "upper_case_names",
       .prepare =
           [](FakeFileSystem& fs) {
             // Names are matched without case here: .TOVELIGNORE and Team.CODE-WORKSPACE are
             // protected, while the workspace file under NODE_MODULES is not.
             fs.add_file("C:\\w\\.TOVELIGNORE");
             fs.add_file("C:\\w\\Team.CODE-WORKSPACE");
             fs.add_file("C:\\w\\NODE_MODULES\\x.code-workspace");
           },
       .protected_paths = {"C:\\w\\.TOVELIGNORE", "C:\\w\\Team.CODE-WORKSPACE"}},
      {.name = "trailing_dot_and_space_joined_verbatim",
       .prepare =
           [](FakeFileSystem& fs) {
             fs.add_file("C:\\w\\sub.\\.tovelignore");
             // sub\other.txt only creates a folder sub, distinct from sub.; nothing in it is
             // protected.
             fs.add_file("C:\\w\\sub\\other.txt");
             fs.add_file("C:\\w\\.tovel\\hooks ");
             fs.add_dir("C:\\w\\.tovel\\rules");
           },
       .writable = {"C:\\w", "C:\\w\\.tovel\\rules"},
       .protected_paths = {"\\\\?\\C:\\w\\sub.\\.tovelignore", "\\\\?\\C:\\w\\.tovel\\hooks "},
       .sealed = {"C:\\w\\.tovel"}},
      {.name = "reserved_names_joined_verbatim",
       .prepare =
           [](FakeFileSystem& fs) {
             fs.add_file("C:\\w\\com0\\.tovelignore");
             fs.add_file("C:\\w\\.tovel\\CONIN$");
             fs.add_file("C:\\w\\.tovel\\lpt\xC2\xB9.json");
           },
       .protected_paths = {"\\\\?\\C:\\w\\com0\\.tovelignore", "\\\\?\\C:\\w\\.tovel\\CONIN$",
                           "\\\\?\\C:\\w\\.tovel\\lpt\xC2\xB9.json"},
       .sealed = {"C:\\w\\.tovel"}},
      {.name = "crowded_folder_listed_first_does_not_hide_the_root_files",
       .prepare =
           [](FakeFileSystem& fs) {
             // Ten thousand files in !fill must not keep the two files in the root from being
             // found.
             for (int i = 0; i < 10000; ++i) fs.add_file("C:\\w\\!fill\\f" + std::to_string(i));
             fs.add_file("C:\\w\\.tovelignore");
             fs.add_file("C:\\w\\team.code-workspace");
           },
       .protected_paths = {"C:\\w\\.tovelignore", "C:\\w\\team.code-workspace"}},
      // What the command made cannot use up what the next launch needs to find.
      {.name = "junk_in_the_root_and_in_a_modules_folder",
       .prepare =
           [](FakeFileSystem& fs) {
             // Ten thousand junk files in the root and ten thousand folders under modules\a are
             // added. The submodule declared at deep/lib still has its pointer file protected, and
             // both root files are found.
             for (int i = 0; i < 10000; ++i) fs.add_file("C:\\w\\junk" + std::to_string(i));
             for (int i = 0; i < 10000; ++i) fs.add_dir("C:\\w\\.git\\modules\\a\\m" + std::to_string(i));
             fs.add_file("C:\\w\\.tovelignore");
             fs.add_file("C:\\w\\z.code-workspace");
             git_folder_with_config(fs, "C:\\w\\.git");
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
             fs.add_file("C:\\w\\.gitmodules", "[submodule \"lib\"]\n\tpath = deep/lib\n");
             fs.add_file("C:\\w\\deep\\lib\\.git", "gitdir: ../../.git/modules/lib\n");
           },
       .protected_paths = {"C:\\w\\.tovelignore", "C:\\w\\z.code-workspace", "C:\\w\\.git\\config",
                           "C:\\w\\.git\\hooks", "C:\\w\\.git\\modules\\lib\\config",
                           "C:\\w\\.git\\modules\\lib\\hooks", "C:\\w\\deep\\lib\\.git"}},
      {.name = "root_crowded_past_its_share_still_protects_its_ignore_file",
       .prepare = [](FakeFileSystem& fs) {
         // 17000 files go past what the scan reads in one folder, as the expected warning shows,
         // yet the root's .tovelignore is still protected.
         for (int i = 0; i < 17000; ++i) fs.add_file("C:\\w\\junk" + std::to_string(i));
         fs.add_file("C:\\w\\.tovelignore");
       },
       .protected_paths = {"C:\\w\\.tovelignore"},
       .warning = "Protected-file scan of C:\\w stopped at its limit"},
      {.name = "configuration_past_the_launchs_reading_limit_says_so",
       .prepare = [](FakeFileSystem& fs) {
         // Trace: each padding block is 4 + 1000 + 1 = 1005 bytes. The loop adds blocks while the
         // text is shorter than 1048576 - 1005 = 1047571, stopping at 1043 blocks, which is
         // 1048215 bytes. Twenty such configs come to about 20 MiB, enough to trigger the expected
         // warning.
         const std::string padding = "[a]\n" + std::string(1000, '#') + "\n";
         std::string big;
         while (big.size() < (std::size_t{1} << 20) - padding.size()) big += padding;
         for (int i = 0; i < 20; ++i) fs.add_file("C:\\w\\.git\\modules\\m" + std::to_string(i) + "\\config", big);
       },
       // Protected all the same: only what they name goes unread.
       .protected_paths =
           [] {
             // Built in a lambda so the expected set spells the same twenty paths the prepare step
             // wrote.
             std::set<std::string> configs;
             for (int i = 0; i < 20; ++i) configs.insert("C:\\w\\.git\\modules\\m" + std::to_string(i) + "\\config");
             return configs;
           }(),
       .warning = "Git configuration files stopped being read"},
      {.name = "crowded_modules_folder_says_so_on_standard_error",
       .prepare =
           [](FakeFileSystem& fs) {
             // 17000 module folders exceed the walk's limit. With no config present nothing is
             // protected, and only the warning is expected.
             fs.add_dir("C:\\w\\.git\\modules");
             for (int i = 0; i < 17000; ++i) fs.add_dir("C:\\w\\.git\\modules\\m" + std::to_string(i));
           },
       .warning = "Walk of the git folders stopped at its limit"},
      {.name = "tovel_with_entries",
       .prepare =
           [](FakeFileSystem& fs) {
             // With entries in .tovel, commands is writable, mcp.json is protected and .tovel
             // itself is sealed; the next case shows an empty .tovel is sealed all the same.
             fs.add_dir("C:\\w\\.tovel\\commands");
             fs.add_file("C:\\w\\.tovel\\mcp.json");
           },
       .writable = {"C:\\w", "C:\\w\\.tovel\\commands"},
       .protected_paths = {"C:\\w\\.tovel\\mcp.json"},
       .sealed = {"C:\\w\\.tovel"}},
      {.name = "tovel_without_entries",
       .prepare = [](FakeFileSystem& fs) { fs.add_dir("C:\\w\\.tovel"); },
       .sealed = {"C:\\w\\.tovel"}},
      {.name = "no_tovel", .prepare = [](FakeFileSystem&) {}},
      {.name = "block_git_writes_on",
       .prepare =
           [](FakeFileSystem& fs) {
             // With block_git_writes the .git folder itself joins config, hooks and the worktree's
             // commondir in the protected set; the off case below expects only config and hooks.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\worktrees\\wt\\commondir", "../..\n");
           },
       .block_git_writes = true,
       .protected_paths = {"C:\\w\\.git", "C:\\w\\.git\\config", "C:\\w\\.git\\hooks",
                           "C:\\w\\.git\\worktrees\\wt\\commondir"}},
      {.name = "block_git_writes_off",
       .prepare = [](FakeFileSystem& fs) { git_folder_with_config(fs, "C:\\w\\.git"); },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks"}},
      // ---- path texts read as the system reads them
      {.name = "nul_in_an_extra_path",
       .prepare = [](FakeFileSystem&) {},
       .extra = {std::string("..\0", 3)},
       .error = "holds a control character"},
      {.name = "nul_in_the_launch_folder",
       .prepare = [](FakeFileSystem&) {},
       .launch_dir = std::string("C:\\w\0\\..\\..", 11),
       .error = "holds a control character"},
      {.name = "dot_dot_after_a_missing_name_reaches_a_junction",
       .prepare =
           [](FakeFileSystem& fs) {
             // The .. removes nosuch as the system reads the text, so the path runs through the
             // junction out and is refused, although nosuch does not exist.
             fs.add_dir("C:\\Users\\u\\Startup\\sub");
             fs.add_junction("C:\\w\\out", "C:\\Users\\u\\Startup");
           },
       .extra = {"C:\\w\\nosuch\\..\\out\\sub"},
       .error = "is reached through a link inside writable path C:\\w"},
      // ---- roots that are links
      {.name = "launch_folder_is_a_junction",
       .prepare = [](FakeFileSystem& fs) { fs.add_junction("C:\\wl", "C:\\w"); },
       .launch_dir = "C:\\wl",
       .error = "Writable path C:\\wl is a symbolic link or junction"},
      {.name = "extra_path_is_a_symlink_outside_the_workspace",
       .prepare =
           [](FakeFileSystem& fs) {
             // C:\link is itself a directory symlink, so it is refused even outside the workspace,
             // unlike a root that only sits below such a link.
             fs.add_dir("D:\\data");
             fs.add_symlink("C:\\link", "D:\\data", /*to_directory=*/true);
           },
       .extra = {"C:\\link"},
       .error = "Writable path C:\\link is a symbolic link or junction"},
      {.name = "extra_path_through_a_link_in_a_folder_an_earlier_launch_opened",
       .prepare =
           [](FakeFileSystem& fs) {
             // C:\old lies outside every root, but the probe reports it writable by the command,
             // so the extra path through the junction inside it is refused.
             fs.add_dir("C:\\Users\\u\\Startup\\x");
             fs.add_junction("C:\\old\\lnk", "C:\\Users\\u\\Startup");
           },
       .extra = {"C:\\old\\lnk\\x"},
       .error = "is reached through a link in C:\\old, a folder the sandboxed command may write",
       .command_writable = {"C:\\old"}},
      // ---- configuration that points into the workspace
      {.name = "hooks_path_include_and_include_if_inside_the_workspace",
       .prepare =
           [](FakeFileSystem& fs) {
             // Trace: hooksPath .husky is taken in the work tree, giving C:\w\.husky. include
             // ../team.gitconfig is taken against C:\w\.git, giving C:\w\team.gitconfig, whose own
             // include names nested.gitconfig. The includeIf on gitdir:C:/w/ applies and adds
             // more.gitconfig. The last include names an absent file, so that file is watched
             // instead.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\config",
                         "[core]\n\thooksPath = .husky\n[include]\n\tpath = ../team.gitconfig\n"
                         "[includeIf \"gitdir:C:/w/\"]\n\tpath = C:/w/more.gitconfig\n"
                         "[include]\n\tpath = ../later.gitconfig\n");
             fs.add_file("C:\\w\\.husky\\pre-commit");
             fs.add_file("C:\\w\\team.gitconfig", "[include]\n\tpath = nested.gitconfig\n");
             fs.add_file("C:\\w\\nested.gitconfig");
             fs.add_file("C:\\w\\more.gitconfig");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.husky", "C:\\w\\team.gitconfig",
                           "C:\\w\\nested.gitconfig", "C:\\w\\more.gitconfig"},
       .watched = {"C:\\w\\later.gitconfig"}},
      {.name = "hooks_path_outside_every_root_needs_nothing",
       .prepare =
           [](FakeFileSystem& fs) {
             // A hooksPath outside every root adds nothing: only the config and hooks of .git are
             // expected.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\config", "[core]\n\thooksPath = D:/hooks\n");
             fs.add_dir("D:\\hooks");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks"}},
      {.name = "config_hooks_and_hook_files_that_are_links",
       .prepare =
           [](FakeFileSystem& fs) {
             // config is a symlink and hooks a junction into tools, and a hook inside is a symlink
             // to scripts. The expected set names the three targets, not the links.
             fs.add_file("C:\\w\\.git\\HEAD", "ref: refs/heads/main\n");
             fs.add_file("C:\\w\\tools\\gitconfig");
             fs.add_symlink("C:\\w\\.git\\config", "C:\\w\\tools\\gitconfig", /*to_directory=*/false);
             fs.add_dir("C:\\w\\tools\\hooks");
             fs.add_junction("C:\\w\\.git\\hooks", "C:\\w\\tools\\hooks");
             fs.add_file("C:\\w\\scripts\\check.sh");
             fs.add_symlink("C:\\w\\tools\\hooks\\pre-commit", "C:\\w\\scripts\\check.sh", /*to_directory=*/false);
           },
       .protected_paths = {"C:\\w\\tools\\gitconfig", "C:\\w\\tools\\hooks", "C:\\w\\scripts\\check.sh"}},
      // ---- git folders that the walk must not take for data
      {.name = "submodules_named_like_data_folders",
       .prepare =
           [](FakeFileSystem& fs) {
             // Submodules named logs, info and lfs are still found as git folders; lfs\logs\config
             // lies inside one of them and stays unprotected.
             git_folder_with_config(fs, "C:\\w\\.git");
             for (const char* name : {"logs", "info", "lfs"}) {
               git_folder_with_config(fs, std::string("C:\\w\\.git\\modules\\") + name);
               fs.add_dir(std::string("C:\\w\\.git\\modules\\") + name + "\\objects");
             }
             fs.add_file("C:\\w\\.git\\modules\\lfs\\logs\\config");  // data of a git folder
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.git\\modules\\logs\\config",
                           "C:\\w\\.git\\modules\\logs\\hooks", "C:\\w\\.git\\modules\\info\\config",
                           "C:\\w\\.git\\modules\\info\\hooks", "C:\\w\\.git\\modules\\lfs\\config",
                           "C:\\w\\.git\\modules\\lfs\\hooks"}},
      // ---- a git folder as the workspace itself
      {.name = "bare_repository_as_the_launch_folder",
       .prepare =
           [](FakeFileSystem& fs) {
             // A bare repository as launch folder: its config and hooks are protected inside the
             // writable root, and the absent commondir and objects\info\alternates are watched.
             git_folder_with_config(fs, "C:\\bare.git");
             fs.add_dir("C:\\bare.git\\objects");
             fs.add_dir("C:\\bare.git\\refs");
           },
       .launch_dir = "C:\\bare.git",
       .writable = {"C:\\bare.git"},
       .protected_paths = {"C:\\bare.git\\config", "C:\\bare.git\\hooks"},
       .watched = {"C:\\bare.git\\commondir", "C:\\bare.git\\objects\\info\\alternates"}},
      {.name = "dot_git_folder_as_the_launch_folder",
       .prepare =
           [](FakeFileSystem& fs) {
             // A .git folder used as the launch folder is treated the same way, with its own
             // config and hooks protected.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_dir("C:\\w\\.git\\objects");
           },
       .launch_dir = "C:\\w\\.git",
       .writable = {"C:\\w\\.git"},
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks"}},
      // ---- control files absent at launch
      {.name = "absent_control_files_are_watched",
       .prepare =
           [](FakeFileSystem& fs) {
             // The .git folder holds only HEAD, so its config, hooks and commondir are absent and
             // are watched, as is lib's commondir, while lib's config and hooks are protected. The
             // loop checks watched only for containing these paths, not for equality.
             fs.add_file("C:\\w\\.git\\HEAD", "ref: refs/heads/main\n");
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
             fs.add_dir("C:\\w\\.git\\modules\\lib\\objects");
           },
       .protected_paths = {"C:\\w\\.git\\modules\\lib\\config", "C:\\w\\.git\\modules\\lib\\hooks"},
       .watched = {"C:\\w\\.git\\commondir", "C:\\w\\.git\\config.worktree", "C:\\w\\.git\\hooks",
                   "C:\\w\\.git\\objects\\info\\alternates", "C:\\w\\.git\\modules\\lib\\commondir"}},
      // ---- blockGitWrites reaches nested repositories
      {.name = "block_git_writes_covers_nested_git_folders",
       .prepare =
           [](FakeFileSystem& fs) {
             // block_git_writes also protects a nested .git folder holding objects, beside its
             // config and hooks.
             git_folder_with_config(fs, "C:\\w\\.git");
             git_folder_with_config(fs, "C:\\w\\vendor\\x\\.git");
             fs.add_dir("C:\\w\\vendor\\x\\.git\\objects");
           },
       .block_git_writes = true,
       .protected_paths = {"C:\\w\\.git", "C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\vendor\\x\\.git",
                           "C:\\w\\vendor\\x\\.git\\config", "C:\\w\\vendor\\x\\.git\\hooks"}},
      // ---- a configuration git reads although the reader here could not
      {.name = "config_with_a_byte_order_mark_protects_its_hooks_path",
       .prepare =
           [](FakeFileSystem& fs) {
             // The config starts with a byte order mark and uses CRLF line ends, and its hooksPath
             // .githooks is still read and protected.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\config", "\xEF\xBB\xBF[core]\r\n\thooksPath = .githooks\r\n");
             fs.add_file("C:\\w\\.githooks\\pre-commit");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.githooks"}},
      {.name = "config_that_cannot_be_read_says_so_on_standard_error",
       .prepare =
           [](FakeFileSystem& fs) {
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\config", "\xEF\xBB[core]\n\thooksPath = .githooks\n");
             fs.add_dir("C:\\w\\.githooks");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks"},
       .warning = "Git configuration could not be read: bad config line 1 in C:\\w\\.git\\config: malformed key"},
      // ---- the user's and the system's configuration, found from the launcher's environment
      {.name = "global_config_named_by_git_config_global_alone",
       .prepare =
           [](FakeFileSystem& fs) {
             // GIT_CONFIG_GLOBAL names the one global file that is read: its hooksPath and include
             // inside C:\w are protected, while HOME's .gitconfig, though present, is not read.
             fs.add_file("D:\\cfg\\gitconfig",
                         "[core]\n\thooksPath = C:/w/shared-hooks\n[include]\n\tpath = C:/w/team.inc\n");
             fs.add_dir("C:\\w\\shared-hooks");
             fs.add_file("C:\\w\\team.inc");
             fs.add_file("D:\\home\\.gitconfig", "[core]\n\thooksPath = C:/w/not-read\n");
             fs.add_dir("C:\\w\\not-read");
           },
       .protected_paths = {"C:\\w\\shared-hooks", "C:\\w\\team.inc"},
       .launcher_env = {{"GIT_CONFIG_GLOBAL", "D:\\cfg\\gitconfig"}, {"HOME", "D:\\home"}}},
      {.name = "global_config_in_home_and_not_in_the_profile",
       .prepare =
           [](FakeFileSystem& fs) {
             // With HOME set, its .gitconfig is read and the profile's is not.
             fs.add_file("D:\\home\\.gitconfig", "[core]\n\thooksPath = C:/w/hooks\n");
             fs.add_dir("C:\\w\\hooks");
             fs.add_file("C:\\Users\\u\\.gitconfig", "[core]\n\thooksPath = C:/w/not-read\n");
             fs.add_dir("C:\\w\\not-read");
           },
       .protected_paths = {"C:\\w\\hooks"},
       .launcher_env = {{"HOME", "D:\\home"}}},
      {.name = "global_config_in_the_xdg_folder",
       .prepare =
           [](FakeFileSystem& fs) {
             // XDG_CONFIG_HOME takes the place of HOME\.config. D:\xdg\git\config is read, and the
             // include it names and that include's hooksPath are protected; HOME's copy is not
             // read.
             fs.add_file("D:\\xdg\\git\\config", "[include]\n\tpath = C:/w/xdg.inc\n");
             fs.add_file("C:\\w\\xdg.inc", "[core]\n\thooksPath = C:/w/xdg-hooks\n");
             fs.add_dir("C:\\w\\xdg-hooks");
             fs.add_file("D:\\home\\.config\\git\\config", "[core]\n\thooksPath = C:/w/not-read\n");
             fs.add_dir("C:\\w\\not-read");
           },
       .protected_paths = {"C:\\w\\xdg.inc", "C:\\w\\xdg-hooks"},
       .launcher_env = {{"HOME", "D:\\home"}, {"XDG_CONFIG_HOME", "D:\\xdg"}}},
      {.name = "home_unset_takes_homedrive_and_homepath",
       .prepare =
           [](FakeFileSystem& fs) {
             fs.add_file("D:\\share\\u\\.config\\git\\config", "[core]\n\thooksPath = C:/w/xdg-hooks\n");
             fs.add_file("D:\\share\\u\\.gitconfig", "[core]\n\thooksPath = C:/w/home-hooks\n");
             fs.add_dir("C:\\w\\xdg-hooks");
             fs.add_dir("C:\\w\\home-hooks");
             fs.add_file("C:\\Users\\u\\.gitconfig", "[core]\n\thooksPath = C:/w/not-read\n");
             fs.add_dir("C:\\w\\not-read");
           },
       .protected_paths = {"C:\\w\\xdg-hooks", "C:\\w\\home-hooks"},
       .launcher_env = {{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\share\\u"}}},
      {.name = "home_unset_and_its_share_missing_takes_the_profile",
       .prepare =
           [](FakeFileSystem& fs) {
             // HOMEDRIVE plus HOMEPATH give D:\gone, which does not exist, so the profile's
             // .gitconfig is read instead.
             fs.add_file("C:\\Users\\u\\.gitconfig", "[core]\n\thooksPath = C:/w/hooks\n");
             fs.add_dir("C:\\w\\hooks");
           },
       .protected_paths = {"C:\\w\\hooks"},
       .launcher_env = {{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\gone"}}},
      {.name = "home_in_the_commands_environment_only_is_not_the_launchers",
       .prepare =
           [](FakeFileSystem& fs) {
             // A HOME set only in the command's environment is ignored: C:\w\.gitconfig is not
             // read and nothing is protected.
             fs.add_file("C:\\w\\.gitconfig", "[core]\n\thooksPath = C:/w/hooks\n");
             fs.add_dir("C:\\w\\hooks");
           },
       .env = {{"HOME", "C:\\w"}}},
      {.name = "relative_global_hooks_path_is_taken_in_each_work_tree",
       .prepare =
           [](FakeFileSystem& fs) {
             // A relative global hooksPath is taken in each work tree. C:\w\.githooks exists and
             // is protected; vendor\x has none, so its .githooks is watched.
             fs.add_file("D:\\home\\.gitconfig", "[core]\n\thooksPath = .githooks\n");
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.githooks\\pre-commit");
             git_folder_with_config(fs, "C:\\w\\vendor\\x\\.git");
             fs.add_dir("C:\\w\\vendor\\x\\.git\\objects");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.githooks",
                           "C:\\w\\vendor\\x\\.git\\config", "C:\\w\\vendor\\x\\.git\\hooks"},
       .watched = {"C:\\w\\vendor\\x\\.githooks"},
       .launcher_env = {{"HOME", "D:\\home"}}},
      {.name = "tilde_is_expanded_from_home",
       .prepare =
           [](FakeFileSystem& fs) {
             // ~/w/tools/hooks is expanded from HOME D:\home, giving D:\home\w\tools\hooks inside
             // the launch folder.
             git_folder_with_config(fs, "D:\\home\\w\\.git");
             fs.add_file("D:\\home\\w\\.git\\config", "[core]\n\thooksPath = ~/w/tools/hooks\n");
             fs.add_dir("D:\\home\\w\\tools\\hooks");
           },
       .launch_dir = "D:\\home\\w",
       .writable = {"D:\\home\\w"},
       .protected_paths = {"D:\\home\\w\\.git\\config", "D:\\home\\w\\.git\\hooks", "D:\\home\\w\\tools\\hooks"},
       .launcher_env = {{"HOME", "D:\\home"}}},
      {.name = "global_config_file_inside_the_workspace_is_protected_and_read",
       .prepare =
           [](FakeFileSystem& fs) {
             // The file GIT_CONFIG_GLOBAL names lies in the workspace, so it is itself protected;
             // its fsmonitor setting adds no path to the expected set.
             fs.add_file("C:\\w\\dotfiles\\gitconfig", "[core]\n\tfsmonitor = C:/w/fsmon.exe\n");
           },
       .protected_paths = {"C:\\w\\dotfiles\\gitconfig"},
       .launcher_env = {{"GIT_CONFIG_GLOBAL", "C:\\w\\dotfiles\\gitconfig"}}},
      {.name = "config_folder_opened_as_the_workspace",
       .prepare =
           [](FakeFileSystem& fs) {
             fs.add_dir("C:\\Users\\u\\.config\\nvim");
             fs.add_file("C:\\Users\\u\\.config\\dotfiles\\gitconfig");
             fs.add_symlink("C:\\Users\\u\\.gitconfig", "C:\\Users\\u\\.config\\dotfiles\\gitconfig",
                            /*to_directory=*/false);
           },
       .launch_dir = "C:\\Users\\u\\.config",
       .writable = {"C:\\Users\\u\\.config"},
       .protected_paths = {"C:\\Users\\u\\.config\\dotfiles\\gitconfig"},
       .watched = {"C:\\Users\\u\\.config\\git\\config"}},
      {.name = "absent_global_config_reached_through_a_junction_into_the_workspace_is_watched",
       .prepare =
           [](FakeFileSystem& fs) {
             // HOME\.config is a junction into the workspace, so the absent git\config is watched
             // at the junction's target.
             fs.add_dir("C:\\w\\dotconfig");
             fs.add_junction("D:\\home\\.config", "C:\\w\\dotconfig");
           },
       .watched = {"C:\\w\\dotconfig\\git\\config"},
       .launcher_env = {{"HOME", "D:\\home"}}},
      {.name = "home_folder_inside_a_root_is_refused",
       .prepare = [](FakeFileSystem& fs) { fs.add_dir("C:\\w\\home"); },
       .error = "Writable path C:\\w holds the git home folder (HOME)",
       .launcher_env = {{"HOME", "C:/w/home/"}}},
      {.name = "home_share_inside_a_root_is_refused",
       .prepare = [](FakeFileSystem& fs) { fs.add_dir("C:\\w\\home"); },
       .error = "Writable path C:\\w holds the git home folder (HOME)",
       .launcher_env = {{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\w\\home"}}},
      {.name = "xdg_folder_inside_a_root_is_refused",
       .prepare = [](FakeFileSystem& fs) { fs.add_dir("C:\\cfg"); },
       .extra = {"C:\\cfg"},
       .error = "Writable path C:\\cfg holds the XDG configuration folder (XDG_CONFIG_HOME)",
       .launcher_env = {{"XDG_CONFIG_HOME", "C:\\cfg\\xdg"}}},
      {.name = "system_config_of_the_first_git_on_path_and_in_programdata",
       .prepare =
           [](FakeFileSystem& fs) {
             fs.add_file("D:\\Git\\cmd\\git.exe");
             fs.add_file("D:\\Git\\etc\\gitconfig", "[core]\n\thooksPath = C:/w/system-hooks\n");
             fs.add_file("D:\\Other\\cmd\\git.exe");
             fs.add_file("D:\\Other\\etc\\gitconfig", "[core]\n\thooksPath = C:/w/not-read\n");
             fs.add_file("D:\\pd\\Git\\config", "[include]\n\tpath = C:/w/shared.inc\n");
             fs.add_dir("C:\\w\\system-hooks");
             fs.add_dir("C:\\w\\not-read");
             fs.add_file("C:\\w\\shared.inc");
           },
       .protected_paths = {"C:\\w\\system-hooks", "C:\\w\\shared.inc"},
       .launcher_env = {{"PATH", "relative;D:\\Windows;\"D:\\Git\\cmd\\\";D:\\Other\\cmd"}, {"PROGRAMDATA", "D:\\pd"}}},
      {.name = "system_config_of_a_portable_git_inside_the_workspace",
       .prepare =
           [](FakeFileSystem& fs) {
             // A git.exe in mingw64\bin still leads to PortableGit\etc\gitconfig, which lies in
             // the workspace and is protected.
             fs.add_file("C:\\w\\PortableGit\\mingw64\\bin\\git.exe");
             fs.add_file("C:\\w\\PortableGit\\etc\\gitconfig");
           },
       .protected_paths = {"C:\\w\\PortableGit\\etc\\gitconfig"},
       .launcher_env = {{"PATH", "C:\\w\\PortableGit\\mingw64\\bin"}}},
      {.name = "system_config_named_by_git_config_system",
       .prepare =
           [](FakeFileSystem& fs) {
             // GIT_CONFIG_SYSTEM takes the place of the config of the git on PATH. The relative
             // system.cfg is expected as C:\w\system.cfg, and D:\Git\etc\gitconfig goes unread.
             fs.add_file("D:\\Git\\cmd\\git.exe");
             fs.add_file("D:\\Git\\etc\\gitconfig", "[core]\n\thooksPath = C:/w/not-read\n");
             fs.add_dir("C:\\w\\not-read");
             fs.add_file("C:\\w\\system.cfg");
           },
       .protected_paths = {"C:\\w\\system.cfg"},
       .launcher_env = {{"PATH", "D:\\Git\\cmd"}, {"GIT_CONFIG_SYSTEM", "system.cfg"}}},
      {.name = "no_system_config_with_git_config_nosystem",
       .prepare =
           [](FakeFileSystem& fs) {
             // GIT_CONFIG_NOSYSTEM set to Yes reads neither GIT_CONFIG_SYSTEM's file nor the
             // PROGRAMDATA config, so neither is protected although both lie in the workspace.
             fs.add_file("C:\\w\\system.cfg");
             fs.add_file("C:\\w\\pd\\Git\\config");
           },
       .launcher_env = {{"GIT_CONFIG_SYSTEM", "C:\\w\\system.cfg"},
                        {"PROGRAMDATA", "C:\\w\\pd"},
                        {"GIT_CONFIG_NOSYSTEM", "Yes"}}},
      // ---- submodules as the protected configuration declares them
      {.name = "submodule_named_in_the_config_is_found_past_a_crowded_modules_folder",
       .prepare =
           [](FakeFileSystem& fs) {
             // The config names lib and nested/one, and lib's config names inner. .gitmodules
             // holds 16384 junk sections and modules holds 17000 folders, yet all three named
             // submodules are protected; the walk's warning is the only sign of the crowd.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\config",
                         "[submodule \"lib\"]\n\turl = ../lib.git\n\tactive = true\n"
                         "[submodule \"nested/one\"]\n\tactive\n");
             std::string junk;
             for (int i = 0; i < 16384; ++i) junk += "[submodule \"j" + std::to_string(i) + "\"]\n\tpath = j\n";
             fs.add_file("C:\\w\\.gitmodules", junk);
             for (int i = 0; i < 17000; ++i) fs.add_dir("C:\\w\\.git\\modules\\m" + std::to_string(i));
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
             fs.add_file("C:\\w\\.git\\modules\\lib\\config", "[submodule \"inner\"]\n\turl = x\n");
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib\\modules\\inner");
             git_folder_with_config(fs, "C:\\w\\.git\\modules\\nested\\one");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks", "C:\\w\\.git\\modules\\lib\\config",
                           "C:\\w\\.git\\modules\\lib\\hooks", "C:\\w\\.git\\modules\\lib\\modules\\inner\\config",
                           "C:\\w\\.git\\modules\\lib\\modules\\inner\\hooks",
                           "C:\\w\\.git\\modules\\nested\\one\\config", "C:\\w\\.git\\modules\\nested\\one\\hooks"},
       .warning = "Walk of the git folders stopped at its limit"},
      {.name = "submodule_names_that_leave_the_modules_folder_are_skipped",
       .prepare =
           [](FakeFileSystem& fs) {
             // Names that climb out, are absolute, or use backslashes or a trailing dot and space
             // are all skipped, so C:\w\x gets nothing. The modules folder cannot be listed, so
             // these names are the only route the walk has.
             git_folder_with_config(fs, "C:\\w\\.git");
             fs.add_file("C:\\w\\.git\\config",
                         "[submodule \"../../x\"]\n\turl = a\n[submodule \"a/../../../x\"]\n\turl = a\n"
                         "[submodule \"C:/w/x\"]\n\turl = a\n[submodule \"/w/x\"]\n\turl = a\n"
                         "[submodule \"..\\\\..\\\\x\"]\n\turl = a\n[submodule \"../../x. \"]\n\turl = a\n");
             git_folder_with_config(fs, "C:\\w\\x");
             fs.add_dir("C:\\w\\x\\objects");
             fs.add_dir("C:\\w\\.git\\modules");
             fs.add_dir("C:\\w\\.git\\modules\\a");
             fs.make_unlistable("C:\\w\\.git\\modules");
           },
       .protected_paths = {"C:\\w\\.git\\config", "C:\\w\\.git\\hooks"}},
      // ---- a ".git" that leads out of the roots, or through a link
      {.name = "pointer_at_the_root_leading_outside_every_root_gets_no_entries",
       .prepare =
           [](FakeFileSystem& fs) {
             // The pointer leads outside every root to a folder the probe does not report
             // writable, so only the pointer is protected and a note names its target.
             fs.add_file("C:\\w\\.git", "gitdir: C:\\Program Files\\tpl\\.git\n");
             git_folder_with_config(fs, "C:\\Program Files\\tpl\\.git");
             fs.add_file("C:\\Program Files\\tpl\\.git\\objects\\info\\alternates");
           },
       .protected_paths = {"C:\\w\\.git"},
       .note = "Not protecting C:\\Program Files\\tpl\\.git, where C:\\w\\.git leads"},
      {.name = "pointer_at_the_root_leading_where_the_command_may_write_gets_entries",
       .prepare =
           [](FakeFileSystem& fs) {
             // The probe reports C:\old\.git writable by the command, so its config, hooks and
             // alternates file are protected and listed as outside every root.
             fs.add_file("C:\\w\\.git", "gitdir: C:\\old\\.git\n");
             git_folder_with_config(fs, "C:\\old\\.git");
             fs.add_file("C:\\old\\.git\\objects\\info\\alternates");
           },
       .protected_paths = {"C:\\w\\.git", "C:\\old\\.git\\config", "C:\\old\\.git\\hooks",
                           "C:\\old\\.git\\objects\\info\\alternates"},
       .command_writable = {"C:\\old\\.git"},
       .outside_roots = {"C:\\old\\.git\\config", "C:\\old\\.git\\hooks", "C:\\old\\.git\\objects\\info\\alternates"}},
      {.name = "linked_worktree_of_a_repository_outside_every_root_gets_no_entries",
       .prepare =
           [](FakeFileSystem& fs) {
             // Trace: ../main/.git/worktrees/w from C:\w gives C:\main\.git\worktrees\w, and
             // commondir ../.. gives C:\main\.git, which lies outside every root; the note names
             // it.
             fs.add_file("C:\\w\\.git", "gitdir: ../main/.git/worktrees/w\n");
             fs.add_file("C:\\main\\.git\\worktrees\\w\\commondir", "../..\n");
             git_folder_with_config(fs, "C:\\main\\.git");
           },
       .protected_paths = {"C:\\w\\.git"},
       .note = "Not protecting C:\\main\\.git, where C:\\w\\.git leads"},
      {.name = "git_junction_at_the_root_has_its_target_in_the_root_protected",
       .prepare =
           [](FakeFileSystem& fs) {
             // The .git junction leads to a folder inside the root, so the target's config and
             // hooks are protected; the junction itself is not in the set.
             git_folder_with_config(fs, "C:\\w\\store\\w.git");
             fs.add_junction("C:\\w\\.git", "C:\\w\\store\\w.git");
           },
       .protected_paths = {"C:\\w\\store\\w.git\\config", "C:\\w\\store\\w.git\\hooks"}},
      {.name = "git_junction_below_the_root_has_its_target_in_the_root_protected",
       .prepare =
           [](FakeFileSystem& fs) {
             // A .git junction in a subfolder is handled the same way.
             git_folder_with_config(fs, "C:\\w\\store\\sub.git");
             fs.add_junction("C:\\w\\sub\\.git", "C:\\w\\store\\sub.git");
           },
       .protected_paths = {"C:\\w\\store\\sub.git\\config", "C:\\w\\store\\sub.git\\hooks"}},
      {.name = "git_junction_leading_outside_every_root_gets_no_entries",
       .prepare =
           [](FakeFileSystem& fs) {
             // A .git junction to C:\other\.git gets only a note; unlike a pointer file, the
             // junction itself is not protected.
             git_folder_with_config(fs, "C:\\other\\.git");
             fs.add_junction("C:\\w\\.git", "C:\\other\\.git");
           },
       .note = "Not protecting C:\\other\\.git, where C:\\w\\.git leads"},
      {.name = "git_symlink_to_a_pointer_file_protects_the_file_and_where_it_leads",
       .prepare =
           [](FakeFileSystem& fs) {
             // The .git symlink resolves to tools\gitfile, whose relative gitdir is expected to
             // reach C:\w\store\w.git rather than a folder under tools. The gitfile and that
             // folder's config and hooks are protected.
             fs.add_file("C:\\w\\tools\\gitfile", "gitdir: store\\w.git\n");  // read from the link's folder
             git_folder_with_config(fs, "C:\\w\\store\\w.git");
             fs.add_symlink("C:\\w\\.git", "C:\\w\\tools\\gitfile", /*to_directory=*/false);
           },
       .protected_paths = {"C:\\w\\tools\\gitfile", "C:\\w\\store\\w.git\\config", "C:\\w\\store\\w.git\\hooks"}},
      {.name = "declared_submodule_through_a_junction_leading_outside_gets_no_entries",
       .prepare =
           [](FakeFileSystem& fs) {
             // The declared path vendor/lib runs through a junction to C:\Program Files\tpl, so
             // its .git leads outside every root: a note, and nothing protected.
             fs.add_file("C:\\w\\.gitmodules", "[submodule \"lib\"]\n\tpath = vendor/lib\n");
             git_folder_with_config(fs, "C:\\Program Files\\tpl\\lib\\.git");
             fs.add_junction("C:\\w\\vendor", "C:\\Program Files\\tpl");
           },
       .note = "Not protecting C:\\Program Files\\tpl\\lib, where C:\\w\\vendor\\lib\\.git leads"},
  };
  // Each case gets a fresh host with the launcher environment, the launch folder C:\w and the two
  // profile folders named by refusal messages, before prepare adds its own entries.
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h{FakeEnvironment(c.launcher_env)};
    h.fs.add_dir("C:\\w");
    h.fs.add_dir("C:\\Users\\u\\.tovel-sandbox");
    h.fs.add_dir("C:\\Users\\u\\.sbx-denybin");
    c.prepare(h.fs);
    AllowPolicy policy = readwrite(c.extra);
    policy.block_git_writes = c.block_git_writes;
    // Stands in for the check of whether the sandboxed command may add entries to a folder. It is
    // true only for folders in command_writable, compared through path_key so different spellings
    // of one path match.
    auto probe = [&](const std::string& folder) {
      return std::ranges::any_of(c.command_writable,
                                 [&](const std::string& w) { return path_key(w) == path_key(folder); });
    };
    auto result = collect_allow_paths(policy, c.launch_dir, c.env, h.host, probe);
    // A refused launch is matched only on part of its message; none of its sets are examined.
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(members(result->writable), c.writable);
    EXPECT_EQ(members(result->protected_paths), c.protected_paths);
    EXPECT_EQ(members(result->sealed), c.sealed);
    EXPECT_EQ(members(result->outside_roots), c.outside_roots);
    // Matches a fragment anywhere in any line, so notes and warnings are checked by part, not by
    // whole text.
    auto has = [](const std::vector<std::string>& lines, const std::string& part) {
      return std::ranges::any_of(lines, [&](const std::string& n) { return n.find(part) != std::string::npos; });
    };
    if (!c.note.empty()) {
      EXPECT_TRUE(has(result->notes, c.note)) << c.note;
    } else {
      // With no note expected the list must be empty. front() is evaluated only for the failure
      // message, which runs only when the list is not empty.
      EXPECT_TRUE(result->notes.empty()) << result->notes.front();
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(has(result->warnings, c.warning)) << c.warning;
    } else {
      EXPECT_TRUE(result->warnings.empty()) << result->warnings.front();
    }
    // Watched paths are compared as a subset: each listed path must be present, the collection may
    // watch more, and a case listing none checks nothing.
    if (!c.watched.empty()) {
      std::set<std::string> watched;
      for (const WatchedPath& w : result->watched) watched.insert(w.path);
      for (const std::string& w : c.watched) EXPECT_TRUE(watched.contains(w)) << w;
    }
  }
}

// ---- the workspace-file scan ------------------------------------------------------------------------------

std::vector<std::string> scan(FakeFileSystem& fs, const std::string& root, ScanBudget budget = {}) {
  // Takes the budget by value, so a ran_out flag set during the scan never reaches the caller;
  // tests that look at the budget call find_protected_files directly.
  return find_protected_files(root, budget, fs).files;
}

// Order: the root's files come first, then the level below (sub, then the folder
// proj.code-workspace, walked like any folder), then sub\deeper. Left out are both node_modules
// folders whatever their case, the junction, the symlinked workspace file, the raw-byte name and
// the unreadable file. The non-link reparse file cloud is kept.
TEST(FindProtectedFilesTest, FolderByFolderNearestFirstNamesWithoutCase) {
  FakeFileSystem fs;
  fs.add_file("C:\\r\\a.code-workspace");
  fs.add_dir("C:\\r\\sub");
  fs.add_file("C:\\r\\sub\\b.code-workspace");
  fs.add_file("C:\\r\\sub\\.TOVELIGNORE");
  fs.add_file("C:\\r\\.tovelignore");
  fs.add_file("C:\\r\\node_modules\\c.code-workspace");
  fs.add_file("C:\\r\\sub\\NODE_MODULES\\f.code-workspace");
  fs.add_file("C:\\r\\x.Code-Workspace");
  fs.add_file("C:\\r\\.code-workspace");
  fs.add_file("C:\\r\\proj.code-workspace\\inner.code-workspace");
  fs.add_dir("C:\\elsewhere");
  fs.add_file("C:\\elsewhere\\e.code-workspace");
  fs.add_junction("C:\\r\\junction", "C:\\elsewhere");
  fs.add_symlink("C:\\r\\link.code-workspace", "C:\\elsewhere\\e.code-workspace", /*to_directory=*/false);
  fs.add_other_reparse_file("C:\\r\\cloud.code-workspace");
  fs.add_file("C:\\r\\bad\xED\xA0\x80.code-workspace");
  fs.add_file("C:\\r\\hidden.code-workspace");
  fs.make_unreadable("C:\\r\\hidden.code-workspace");
  fs.add_file("C:\\r\\sub\\deeper\\d.code-workspace");
  fs.add_file("C:\\r\\.Git\\g.code-workspace");
  ScanBudget budget;
  ScanFindings found = find_protected_files("C:\\r", budget, fs);
  EXPECT_EQ(found.files, (std::vector<std::string>{
                             "C:\\r\\a.code-workspace",
                             "C:\\r\\.tovelignore",
                             "C:\\r\\x.Code-Workspace",
                             "C:\\r\\.code-workspace",
                             "C:\\r\\cloud.code-workspace",
                             "C:\\r\\sub\\b.code-workspace",
                             "C:\\r\\sub\\.TOVELIGNORE",
                             "C:\\r\\proj.code-workspace\\inner.code-workspace",
                             "C:\\r\\sub\\deeper\\d.code-workspace",
                         }));
  // .Git is reported as a git folder and not searched, so g.code-workspace inside it never appears
  // among the files.
  EXPECT_EQ(found.git_folders, (std::vector<std::string>{"C:\\r\\.Git"}));
  EXPECT_FALSE(budget.ran_out);
}

// Each of twenty-six levels holds a .tovelignore. Only the root and the 19 levels below it are
// reached, and a depth of 0 keeps just the root's own file.
TEST(FindProtectedFilesTest, DepthLimit) {
  FakeFileSystem fs;
  std::string dir = "C:\\r";
  for (int level = 0; level <= 25; ++level) {
    fs.add_file(dir + "\\.tovelignore");
    dir += "\\d";
  }
  auto found = scan(fs, "C:\\r");
  ASSERT_EQ(found.size(), 20u);  // the root and 19 nested levels
  EXPECT_EQ(found.back(), "C:\\r" + [] {
    std::string s;
    for (int i = 0; i < 19; ++i) s += "\\d";
    return s;
  }() + "\\.tovelignore");
  EXPECT_EQ(scan(fs, "C:\\r", ScanBudget{.depth = 0}).size(), 1u);
}

// Folder a holds 51 entries, but per_folder ends its listing after 10, so late.code-workspace is
// never seen while b's file still is; the root's own file comes first.
TEST(FindProtectedFilesTest, EachFolderSpendsOnlyItsShareOfTheBudget) {
  FakeFileSystem fs;
  // A crowded folder listed first: its siblings and the root's later files are read all the same.
  for (int i = 0; i < 50; ++i) fs.add_file("C:\\r\\a\\junk" + std::to_string(i));
  fs.add_file("C:\\r\\a\\late.code-workspace");
  fs.add_file("C:\\r\\b\\x.code-workspace");
  fs.add_file("C:\\r\\.tovelignore");
  ScanBudget budget{.per_folder = 10, .left = 100};
  EXPECT_EQ(scan(fs, "C:\\r", budget), (std::vector<std::string>{"C:\\r\\.tovelignore", "C:\\r\\b\\x.code-workspace"}));

  // A fresh budget passed by reference, since scan copies its budget and the earlier one never
  // records that a folder ran short.
  ScanBudget small{.per_folder = 10, .left = 100};
  (void)find_protected_files("C:\\r", small, fs);
  EXPECT_TRUE(small.ran_out);

  // The total ends the scan where it runs out; what was found stays.
  ScanBudget total{.per_folder = 100, .left = 3};
  // With 3 in total, the root's listing of a, b and .tovelignore spends it all, so no folder below
  // is read; the file found before the end stays in the result.
  EXPECT_EQ(scan(fs, "C:\\r", total), (std::vector<std::string>{"C:\\r\\.tovelignore"}));
}

// An unlistable folder is skipped and the scan carries on with the rest; a missing root gives an
// empty result, not an error.
TEST(FindProtectedFilesTest, ListingFailures) {
  FakeFileSystem fs;
  fs.add_file("C:\\r\\locked\\a.code-workspace");
  fs.add_file("C:\\r\\b.code-workspace");
  fs.make_unlistable("C:\\r\\locked");
  EXPECT_EQ(scan(fs, "C:\\r"), (std::vector<std::string>{"C:\\r\\b.code-workspace"}));
  EXPECT_TRUE(scan(fs, "C:\\missing").empty());
}

// ---- what the command leaves behind --------------------------------------------------------------------------

// Runs a step once, when a given folder is first listed: another process acting between two reads.
class RacingFileSystem : public FakeFileSystem {
 public:
  // The folder whose first listing runs step, compared through path_key so spelling does not
  // matter.
  std::string trigger;
  // The change made just before that listing; emptied once it has run.
  std::function<void(FakeFileSystem&)> step;

  common::Status list_dir(const std::string& path, const std::function<bool(const DirEntry&)>& visit) override {
    // std::exchange empties step before calling it, so the change happens on the first listing
    // only, and before that listing reads the folder.
    if (step && path_key(path) == path_key(trigger)) std::exchange(step, nullptr)(*this);
    return FakeFileSystem::list_dir(path, visit);
  }
};

// The extra root later\x is missing when checked, and a junction named later appears while C:\w is
// listed. The expected writable set is C:\w alone: a root missing at its check is not granted
// afterwards, even though later\x now resolves.
TEST(AllowSetsTest, RootMissingAtItsCheckIsNotGrantedWhenItAppearsLater) {
  RacingFileSystem fs;
  FakeEnvironment env;
  std::ostringstream err;
  Host host{fs, env, err};
  fs.add_dir("C:\\w");
  fs.add_dir("C:\\Users\\u\\Startup\\x");
  fs.trigger = "C:\\w";
  fs.step = [](FakeFileSystem& f) { f.add_junction("C:\\w\\later", "C:\\Users\\u\\Startup"); };
  AllowSets sets = sets_of(collect_allow_paths(readwrite({"later\\x"}), "C:\\w", ChildEnv{}, host));
  EXPECT_EQ(members(sets.writable), (std::set<std::string>{"C:\\w"}));
}

// The collection watches the absent control files of .git, and then the command writes commondir
// and config.worktree. The report keeps config.worktree with a warning but removes commondir, in
// the order the expected text gives.
TEST(ReportNewControlFilesTest, WarnsOfEachNewFileAndRemovesTheOnesGitNeverWrites) {
  FakeHost h;
  h.fs.add_dir("C:\\w");
  git_folder_with_config(h.fs, "C:\\w\\.git");
  AllowSets sets = sets_of(collect_allow_paths(readwrite(), "C:\\w", ChildEnv{}, h.host));
  h.fs.add_file("C:\\w\\.git\\commondir", "C:/evil\n");
  h.fs.add_file("C:\\w\\.git\\config.worktree", "[core]\n\tfsmonitor = x\n");
  std::ostringstream err;
  report_new_control_files(sets.watched, h.fs, err);
  EXPECT_FALSE(h.fs.exists("C:\\w\\.git\\commondir"));
  EXPECT_TRUE(h.fs.exists("C:\\w\\.git\\config.worktree"));
  EXPECT_EQ(err.str(),
            "sandbox: the sandboxed command made C:\\w\\.git\\config.worktree, which git reads or runs; look at it "
            "before using git here\n"
            "sandbox: removed C:\\w\\.git\\commondir, which the sandboxed command made: git would follow it\n");
}

// The lines of report_new_git_folders, one per kind of ".git" the command leaves.
std::string made_git_folder(const std::string& path) {
  // Expected text for a new .git folder, which is left in place.
  return "sandbox: the sandboxed command made the git folder " + path +
         ", whose configuration git reads and whose hooks it runs; look at its config file and hooks folder before "
         "using git here\n";
}
std::string made_pointer(const std::string& path) {
  // Expected text for a new pointer file, which is left in place.
  return "sandbox: the sandboxed command made " + path +
         ", which leads git to another git folder; look at it, and at the config file and hooks folder of the "
         "folder it names, before using git here\n";
}
std::string removed_link(const std::string& path) {
  // Expected text for a link, which the report removes.
  return "sandbox: removed " + path + ", a link the sandboxed command made: git would follow it\n";
}

struct NewGitFolderCase {
  const char* name;
  // Runs before collect_allow_paths, so what it makes counts as present at launch.
  void (*at_launch)(FakeFileSystem&);
  // Runs between the collection and the report, in place of the sandboxed command.
  void (*by_the_command)(FakeFileSystem&);
  std::vector<std::string> lines;  // on standard error, in order
  // Paths that must still exist after the report.
  std::vector<std::string> kept = {};
  // Entries that must be gone after the report, checked without following links.
  std::vector<std::string> removed = {};
};

TEST(ReportNewGitFoldersTest, NamesEachGitFolderTheCommandMadeAndRemovesLinks) {
  const NewGitFolderCase cases[] = {
      {"git_folder_planted_below_the_root",
       [](FakeFileSystem& fs) { git_folder_with_config(fs, "C:\\w\\.git"); },
       [](FakeFileSystem& fs) {
         // A new git folder below the root is named and kept along with its config.
         fs.add_file("C:\\w\\sub\\.git\\config", "[core]\n\tfsmonitor = evil\n");
         fs.add_file("C:\\w\\sub\\.git\\HEAD", "ref: refs/heads/main\n");
         fs.add_dir("C:\\w\\sub\\.git\\objects");
       },
       {made_git_folder("C:\\w\\sub\\.git")},
       {"C:\\w\\sub\\.git\\config"}},
      {"pointer_file_planted_below_the_root",
       [](FakeFileSystem& fs) { git_folder_with_config(fs, "C:\\w\\.git"); },
       [](FakeFileSystem& fs) { fs.add_file("C:\\w\\sub\\.git", "gitdir: ../hidden\n"); },
       {made_pointer("C:\\w\\sub\\.git")},
       {"C:\\w\\sub\\.git"}},
      {"junction_planted_below_the_root_is_removed",
       [](FakeFileSystem& fs) { git_folder_with_config(fs, "C:\\w\\.git"); },
       [](FakeFileSystem& fs) {
         // The junction is removed, but the folder it led to keeps its config, since only the link
         // is taken away.
         git_folder_with_config(fs, "C:\\w\\hidden");
         fs.add_junction("C:\\w\\sub\\.git", "C:\\w\\hidden");
       },
       {removed_link("C:\\w\\sub\\.git")},
       {"C:\\w\\hidden\\config"},
       {"C:\\w\\sub\\.git"}},
      {"new_entry_of_the_modules_folder",
       [](FakeFileSystem& fs) {
         // old was a module at launch. lib and old's nested inner are new and named, and the
         // junction placed among the modules is removed.
         git_folder_with_config(fs, "C:\\w\\.git");
         git_folder_with_config(fs, "C:\\w\\.git\\modules\\old");
       },
       [](FakeFileSystem& fs) {
         git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
         git_folder_with_config(fs, "C:\\w\\.git\\modules\\old\\modules\\inner");
         fs.add_dir("C:\\w\\hidden");
         fs.add_junction("C:\\w\\.git\\modules\\linked", "C:\\w\\hidden");
       },
       {made_git_folder("C:\\w\\.git\\modules\\lib"), made_git_folder("C:\\w\\.git\\modules\\old\\modules\\inner"),
        removed_link("C:\\w\\.git\\modules\\linked")},
       {"C:\\w\\.git\\modules\\lib\\config"},
       {"C:\\w\\.git\\modules\\linked"}},
      // Declared, never initialised: git in the root goes into the submodule once both are there.
      {"declared_submodule_the_user_never_initialised",
       [](FakeFileSystem& fs) {
         // lib is declared in .gitmodules and exists empty at launch. The command adds both the
         // pointer and the module folder, and the report names the pointer first.
         git_folder_with_config(fs, "C:\\w\\.git");
         fs.add_file("C:\\w\\.gitmodules", "[submodule \"lib\"]\n\tpath = lib\n");
         fs.add_dir("C:\\w\\lib");
       },
       [](FakeFileSystem& fs) {
         git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
         fs.add_file("C:\\w\\lib\\.git", "gitdir: ../.git/modules/lib\n");
       },
       {made_pointer("C:\\w\\lib\\.git"), made_git_folder("C:\\w\\.git\\modules\\lib")}},
      {"root_git_folder_absent_at_launch",
       [](FakeFileSystem&) {},
       [](FakeFileSystem& fs) { git_folder_with_config(fs, "C:\\w\\.git"); },
       {made_git_folder("C:\\w\\.git")},
       {"C:\\w\\.git\\config"}},
      {"root_git_junction_absent_at_launch_is_removed",
       [](FakeFileSystem&) {},
       [](FakeFileSystem& fs) {
         // A .git junction at the root that was absent at launch is removed; its target store
         // keeps its config.
         git_folder_with_config(fs, "C:\\w\\store");
         fs.add_junction("C:\\w\\.git", "C:\\w\\store");
       },
       {removed_link("C:\\w\\.git")},
       {"C:\\w\\store\\config"},
       {"C:\\w\\.git"}},
      // The declared submodule's ".git" is looked up where it must be, however crowded the tree around it.
      {"crowded_workspace_stops_the_search_and_says_so",
       [](FakeFileSystem& fs) {
         // 17000 files in deep go past the 16384-a-folder limit the report states, yet the
         // declared deep\lib\.git is still named; the limit line follows it.
         fs.add_file("C:\\w\\.gitmodules", "[submodule \"lib\"]\n\tpath = deep/lib\n");
         fs.add_dir("C:\\w\\deep\\lib");
       },
       [](FakeFileSystem& fs) {
         for (int i = 0; i < 17000; ++i) fs.add_file("C:\\w\\deep\\junk" + std::to_string(i));
         fs.add_file("C:\\w\\deep\\lib\\.git", "gitdir: C:/elsewhere\n");
       },
       {made_pointer("C:\\w\\deep\\lib\\.git"),
        "sandbox: the search for git folders the sandboxed command made stopped at its limit (16384 entries a folder, "
        "65536 in all); one made beyond it is not named\n"}},
      // What was there at launch is never named nor removed, whatever the command adds inside it.
      {"git_folders_links_and_pointers_there_at_launch",
       [](FakeFileSystem& fs) {
         // Everything here existed at launch, including two junctions. The command's later writes
         // inside these folders bring no line, and both junctions survive.
         git_folder_with_config(fs, "C:\\w\\.git");
         git_folder_with_config(fs, "C:\\w\\.git\\modules\\lib");
         fs.add_dir("C:\\w\\.git\\modules\\lib\\objects");
         fs.add_file("C:\\w\\lib\\.git", "gitdir: ../.git/modules/lib\n");
         git_folder_with_config(fs, "C:\\w\\store\\v.git");
         fs.add_junction("C:\\w\\vendor\\.git", "C:\\w\\store\\v.git");
         fs.add_dir("C:\\w\\.git\\modules\\shared");
         fs.add_junction("C:\\w\\.git\\modules\\shared\\x", "C:\\w\\store\\v.git");
       },
       [](FakeFileSystem& fs) {
         fs.add_file("C:\\w\\.git\\modules\\lib\\objects\\ab\\cdef");
         fs.add_dir("C:\\w\\.git\\modules\\lib\\rr-cache\\x");
         fs.add_file("C:\\w\\src\\main.c");
         fs.add_file("C:\\w\\store\\v.git\\index");
       },
       {},
       {"C:\\w\\vendor\\.git", "C:\\w\\.git\\modules\\shared\\x"}},
  };
  // The collection runs before the command, so its git_folders describe the launch state; the
  // report then compares the changed tree against them.
  for (const NewGitFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.fs.add_dir("C:\\w");
    c.at_launch(h.fs);
    AllowSets sets = sets_of(collect_allow_paths(readwrite(), "C:\\w", ChildEnv{}, h.host));
    c.by_the_command(h.fs);
    std::ostringstream err;
    report_new_git_folders(sets.git_folders, h.fs, err);
    std::string expected;
    for (const std::string& line : c.lines) expected += line;
    EXPECT_EQ(err.str(), expected);
    for (const std::string& path : c.kept) EXPECT_TRUE(h.fs.exists(path)) << path;
    // Reading metadata without following links sees the link itself, so a removed junction counts
    // as gone even though its target remains.
    for (const std::string& path : c.removed) EXPECT_FALSE(h.fs.metadata(path, /*follow_links=*/false)) << path;
  }
}

// ---- Git directory resolution -------------------------------------------------------------------------------

struct GitDirCase {
  const char* name;
  void (*prepare)(FakeFileSystem&);
  // The folder resolve_git_dir should return, in the exact expected spelling; nullopt where it
  // finds none.
  std::optional<std::string> git_dir;
};

// From C:\w: a real .git folder is returned as it is. A .git that is a directory symlink, a
// junction or a file symlink gives none. A pointer file is followed through its gitdir, then
// through its commondir when that leads to a folder.
TEST(ResolveGitDirTest, DirectoryFileAndLink) {
  const GitDirCase cases[] = {
      {"directory", [](FakeFileSystem& fs) { fs.add_dir("C:\\w\\.git"); }, "C:\\w\\.git"},
      // git reads the config of a ".git" folder's commondir as well.
      {"directory_with_commondir_follows_it",
       [](FakeFileSystem& fs) {
         fs.add_dir("C:\\w\\.git");
         fs.add_file("C:\\w\\.git\\commondir", "..");
       },
       "\\\\?\\C:\\w"},
      {"none", [](FakeFileSystem&) {}, std::nullopt},
      {"directory_symlink",
       [](FakeFileSystem& fs) {
         // A directory symlink named .git gives none, although its target is a folder; the next
         // case shows the same for a junction.
         fs.add_dir("C:\\repo.git");
         fs.add_symlink("C:\\w\\.git", "C:\\repo.git", /*to_directory=*/true);
       },
       std::nullopt},
      {"junction",
       [](FakeFileSystem& fs) {
         fs.add_dir("C:\\repo.git");
         fs.add_junction("C:\\w\\.git", "C:\\repo.git");
       },
       std::nullopt},
      {"file_symlink",
       [](FakeFileSystem& fs) {
         // A file symlink to a valid pointer file also gives none.
         fs.add_dir("C:\\repo.git");
         fs.add_file("C:\\gitfile", "gitdir: C:\\repo.git");
         fs.add_symlink("C:\\w\\.git", "C:\\gitfile", /*to_directory=*/false);
       },
       std::nullopt},
      {"unreadable_entry",
       [](FakeFileSystem& fs) {
         // An unreadable .git folder gives none.
         fs.add_dir("C:\\w\\.git");
         fs.make_unreadable("C:\\w\\.git");
       },
       std::nullopt},
      {"linked_worktree_with_commondir",
       [](FakeFileSystem& fs) {
         // Trace: gitdir ../main/.git/worktrees/w from C:\w gives C:\main\.git\worktrees\w, which
         // the loop creates, and commondir ../.. climbs to C:\main\.git; the trailing CRLF is not
         // part of the path.
         fs.add_file("C:\\w\\.git", "gitdir: ../main/.git/worktrees/w\r\n");
         fs.add_file("C:\\main\\.git\\worktrees\\w\\commondir", "../..\n");
       },
       "\\\\?\\C:\\main\\.git"},
      {"commondir_target_missing",
       [](FakeFileSystem& fs) {
         // When commondir leads nowhere, the result falls back to the gitdir exactly as joined,
         // C:\w\../main/.git/worktrees/w, with no normalising.
         fs.add_file("C:\\w\\.git", "gitdir: ../main/.git/worktrees/w\n");
         fs.add_file("C:\\main\\.git\\worktrees\\w\\commondir", "../../../nowhere\n");
       },
       "C:\\w\\../main/.git/worktrees/w"},
      {"commondir_target_is_a_file",
       [](FakeFileSystem& fs) {
         // A commondir naming a plain file falls back to the joined gitdir in the same way.
         fs.add_file("C:\\w\\.git", "gitdir: ../main/.git/worktrees/w\n");
         fs.add_file("C:\\main\\.git\\worktrees\\w\\commondir", "C:\\plain");
         fs.add_file("C:\\plain");
       },
       "C:\\w\\../main/.git/worktrees/w"},
      {"commondir_absolute",
       [](FakeFileSystem& fs) {
         fs.add_file("C:\\w\\.git", "gitdir: D:\\wt\\x");
         fs.add_file("D:\\wt\\x\\commondir", " D:/main.git ");
         fs.add_dir("D:\\main.git");
       },
       "\\\\?\\D:\\main.git"},
      {"commondir_not_utf8",
       [](FakeFileSystem& fs) {
         // A commondir whose text is not UTF-8 is ignored, and the gitdir D:\wt\x stands.
         fs.add_file("C:\\w\\.git", "gitdir: D:\\wt\\x");
         fs.add_file("D:\\wt\\x\\commondir", "\xFF..");
       },
       "D:\\wt\\x"},
      {"no_commondir",
       [](FakeFileSystem& fs) {
         // Without a commondir, the gitdir itself is the answer.
         fs.add_file("C:\\w\\.git", "gitdir: D:\\wt\\x\n");
         fs.add_dir("D:\\wt\\x");
       },
       "D:\\wt\\x"},
      {"gitdir_through_a_link_followed",
       [](FakeFileSystem& fs) {
         // A gitdir naming a junction to a folder is accepted and returned as written, C:\lnk, not
         // as its target.
         fs.add_file("C:\\w\\.git", "gitdir: C:\\lnk");
         fs.add_dir("D:\\wt\\x");
         fs.add_junction("C:\\lnk", "D:\\wt\\x");
       },
       "C:\\lnk"},
      {"gitdir_missing", [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.git", "gitdir: D:\\nope"); }, std::nullopt},
      {"gitdir_is_a_file",
       [](FakeFileSystem& fs) {
         // A gitdir naming a file gives none, just as one naming nothing does.
         fs.add_file("C:\\w\\.git", "gitdir: D:\\f");
         fs.add_file("D:\\f");
       },
       std::nullopt},
      {"upper_case_tag",
       [](FakeFileSystem& fs) {
         // An upper-case GITDIR tag, a tag with no space after the colon, and a tag with nothing
         // after it all give none.
         fs.add_file("C:\\w\\.git", "GITDIR: D:\\wt\\x");
         fs.add_dir("D:\\wt\\x");
       },
       std::nullopt},
      {"tag_without_space",
       [](FakeFileSystem& fs) {
         fs.add_file("C:\\w\\.git", "gitdir:D:\\wt\\x");
         fs.add_dir("D:\\wt\\x");
       },
       std::nullopt},
      {"short_text", [](FakeFileSystem& fs) { fs.add_file("C:\\w\\.git", "gitdir:"); }, std::nullopt},
      {"not_utf8",
       [](FakeFileSystem& fs) {
         // A pointer whose text is not UTF-8 is rejected, although a folder exists under that byte
         // name.
         fs.add_file("C:\\w\\.git", "gitdir: D:\\wt\\x\xFF");
         fs.add_dir("D:\\wt\\x\xFF");
       },
       std::nullopt},
      {"non_surrogate_reparse_file_is_read",
       [](FakeFileSystem& fs) {
         // A reparse file that is not a link is read as an ordinary pointer file.
         fs.add_other_reparse_file("C:\\w\\.git", "gitdir: D:\\wt\\x");
         fs.add_dir("D:\\wt\\x");
       },
       "D:\\wt\\x"},
  };
  // Every case has C:\w and the main repository's worktrees\w folder, so the worktree pointers
  // above find their gitdir.
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.add_dir("C:\\w");
    fs.add_dir("C:\\main\\.git\\worktrees\\w");
    c.prepare(fs);
    EXPECT_EQ(resolve_git_dir("C:\\w", fs), c.git_dir) << c.name;
  }
}

}  // namespace
}  // namespace sandbox
