// The writable and protected path sets of a writable workspace, the bounded scan for workspace files, the
// resolution of a root's Git directory, and the checks after the command for what it made that git would read.
//
//   sandbox::AllowPolicy policy{.workspace_readwrite = true, .additional_readwrite_paths = {"sub"}};
//   auto sets = sandbox::collect_allow_paths(policy, "C:\\w", child_env);
//   if (!sets) return common::fail(std::move(sets.error()));   // a root that would open too much
//   for (const std::string& p : sets->protected_paths.paths()) deny_write(p);
//   // ... the command runs, and its job ends ...
//   sandbox::report_new_git_folders(sets->git_folders, fs, std::cerr);
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "win32/env.h"
#include "win32/host.h"
#include "win32/path_rules.h"

namespace sandbox {

// Paths as members of a set: two texts are the same member when their path_key is equal. The first text
// inserted for a member is the one kept.
class PathSet {
 public:
  bool insert(std::string path);  // false when the member was there already
  bool contains(std::string_view path) const { return members_.contains(path_key(path)); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::vector<std::string> paths() const;  // in no defined order

 private:
  std::unordered_map<std::string, std::string> members_;  // key -> the path as inserted
};

// A control file of a git folder that was absent at launch: no access entry can stop the command from making
// it in a folder git itself must write, so the launcher looks for it once the command has ended.
struct WatchedPath {
  std::string path;
  bool remove_when_made = false;  // git never writes it there: whatever made it was the command
};

// What a launch saw of git folders, so that the ones the command makes are found once it has ended. Only what
// existed is kept, with where to look again: a command that makes git folders leaves the next launch protecting
// them, configuration and all, and git run in the workspace reads them.
class GitFolderSnapshot {
 public:
  // Every spelling of a path is one: verbatim or plain, with or without "..", in any ASCII letter case.
  void add_known(const std::string& path);
  bool knows(const std::string& path) const;

  std::vector<std::string> roots;     // searched again for ".git" entries
  std::vector<std::string> git_dirs;  // their "modules" folders walked again
  std::vector<std::string> absent;    // ".git" of a root or a declared submodule, absent: looked up again

 private:
  std::unordered_set<std::string> known_;  // ".git" entries, and what lay below "modules" and "worktrees"
};

struct AllowSets {
  PathSet writable;
  PathSet protected_paths;  // "protected" is a keyword
  // The protected paths outside every writable root: the command could write them before this launch, and
  // one that cannot be closed is warned of rather than failing the launch.
  PathSet outside_roots;
  // Folders in which nothing new may be made, while what is in them keeps what it inherits.
  PathSet sealed;
  std::vector<WatchedPath> watched;
  GitFolderSnapshot git_folders;
  std::vector<std::string> warnings;  // for standard error: protection that is known to be incomplete
  std::vector<std::string> notes;     // lines for the debug log
};

// What the allow sets read of the sandbox policy.
struct AllowPolicy {
  bool workspace_readwrite = false;
  std::vector<std::string> additional_readwrite_paths;
  bool disable_tmp_write = false;
  bool block_git_writes = false;  // the whole git directory stays closed
};

// Limits of the scans for what must be protected: deep or huge trees (build outputs, vendored code) are cut
// off, and a crowded folder spends only its own share, never what its siblings need.
inline constexpr unsigned kMaxScanDepth = 19;            // the root is depth 0
inline constexpr unsigned kMaxEntriesPerFolder = 16384;  // per listed folder
inline constexpr unsigned kMaxScanEntries = 65536;       // per scan, over all folders

struct ScanBudget {
  unsigned depth = kMaxScanDepth;
  unsigned per_folder = kMaxEntriesPerFolder;
  unsigned left = kMaxScanEntries;
  bool ran_out = false;  // some folder was not read whole, or not read at all

  // Lists `dir` within the budget: `visit` sees at most `per_folder` entries, and never more than are left.
  common::Status list(FileSystem& fs, const std::string& dir, const std::function<bool(const DirEntry&)>& visit);
};

// Whether the sandboxed command may make new entries in a folder through an access entry of its own SIDs,
// granted by this launch or an earlier one: a link found there may be the command's.
using NewEntryProbe = std::function<bool(const std::string& folder)>;

// Both sets are empty unless the policy is a writable workspace; the file system is then not read at all.
// Fails when a writable root would open more than a workspace: a drive root, the profile folder or a folder
// holding the launcher's own state, the folders git reads the user's configuration from (HOME, XDG_CONFIG_HOME),
// a root on a share or device path (a mapped drive resolves to one), a root that is a link, a root reached
// through a link inside another
// writable root or in a folder the command may write, a relative extra path that leaves the launch folder,
// or a path text holding a control character.
common::Result<AllowSets> collect_allow_paths(const AllowPolicy& policy, const std::string& launch_dir,
                                              const ChildEnv& env, Host& host = system_host(),
                                              const NewEntryProbe& command_may_add_entries = {});

// Inserts the path when it exists (following links).
void add_existing_path(PathSet& set, std::string path, FileSystem& fs);

// What the workspace scan of one root found.
struct ScanFindings {
  std::vector<std::string> files;        // "*.code-workspace", ".tovelignore" and ".git" pointer files
  std::vector<std::string> git_folders;  // ".git" folders below the root, not entered
  std::vector<std::string> git_links;    // ".git" links below the root, not followed
};

// Every "*.code-workspace" file and ".tovelignore" file under `root` (names compared without ASCII case), and
// every ".git" pointer file, folder or link; other links and "node_modules" are skipped. Folders are read breadth
// first, so what lies near the root is found before a deep or crowded tree spends the budget.
ScanFindings find_protected_files(const std::string& root, ScanBudget& budget, FileSystem& fs);

// After the command has ended: a warning on `err` for each watched path that now exists, and the removal of
// those that git never writes.
void report_new_control_files(const std::vector<WatchedPath>& watched, FileSystem& fs, std::ostream& err);

// After the command has ended: a warning on `err` for each git folder the snapshot did not know (a ".git" below a
// root, an entry of a "modules" folder of a known git folder, a ".git" looked up again), and the removal of those
// that are links, which lose nothing by it. Folders and pointer files may be the command's real work: they are
// named with what to look at. The search is bounded like the launch's, and says so when it stops.
void report_new_git_folders(const GitFolderSnapshot& snapshot, FileSystem& fs, std::ostream& err);

// Where a root's git metadata lives.
struct GitLocation {
  std::optional<std::string> link;          // the root's ".git" when it is a link, which git follows as a name
  std::optional<std::string> pointer_file;  // the "gitdir: " file: the root's ".git", or what a link there leads to
  std::optional<std::string> git_dir;       // the ".git" directory or where the pointer leads
  std::optional<std::string> common_dir;    // where the git directory's "commondir" leads, when a directory
  bool refused = false;                     // a pointer named a network or device path and was not followed
};

// Reads the root's ".git"; a link there is followed to the folder or pointer file it leads to, as git does. A
// pointer's relative target is read from the root either way. A pointer to a network or device path is not
// followed (opening it would hand the launcher's identity to whoever answers); a note says so. A pointer or
// "commondir" file longer than a path can be is not one.
GitLocation locate_git_dir(const std::string& root, FileSystem& fs, std::vector<std::string>* notes = nullptr);

// The Git directory of a root whose config and hooks apply: the common directory when there is one, else the
// git directory. None when there is none, ".git" is a link, or a pointer was refused.
std::optional<std::string> resolve_git_dir(const std::string& root, FileSystem& fs);

}  // namespace sandbox
