// The writable and protected path sets of a writable workspace, the bounded scan for workspace files and the
// resolution of a root's Git directory.
//
//   sandbox::AllowPolicy policy{.workspace_readwrite = true, .additional_readwrite_paths = {"sub"}};
//   auto sets = sandbox::collect_allow_paths(policy, "C:\\w", child_env);
//   if (!sets) return common::fail(std::move(sets.error()));   // a root that would open too much
//   for (const std::string& p : sets->protected_paths.paths()) deny_write(p);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "win32/env.h"
#include "win32/winutil.h"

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

struct AllowSets {
  PathSet writable;
  PathSet protected_paths;  // "protected" is a keyword
  // Folders in which nothing new may be made, while what is in them keeps what it inherits.
  PathSet sealed;
  std::vector<std::string> notes;  // lines for the debug log
};

// What the allow sets read of the sandbox policy.
struct AllowPolicy {
  bool workspace_readwrite = false;
  std::vector<std::string> additional_readwrite_paths;
  bool disable_tmp_write = false;
  bool block_git_writes = false;  // the whole git directory stays closed
};

// Limits of the workspace-file scan: deep or huge trees (build outputs, vendored code) are cut off.
inline constexpr unsigned kMaxScanDepth = 19;     // the root is depth 0
inline constexpr unsigned kMaxScanEntries = 9999;  // per scan, over all levels

// Both sets are empty unless the policy is a writable workspace; the file system is then not read at all.
// Fails when a writable root would open more than a workspace: a drive root, the profile folder or a folder
// holding the launcher's own state, a path reached through a link inside another writable root, or a relative
// extra path that leaves the launch folder.
common::Result<AllowSets> collect_allow_paths(const AllowPolicy& policy, const std::string& launch_dir,
                                              const ChildEnv& env, Host& host = system_host());

// Inserts the path when it exists (following links).
void add_existing_path(PathSet& set, std::string path, FileSystem& fs);

// Appends every "*.code-workspace" file and ".tovelignore" file under `dir` (names compared without ASCII
// case), every ".git" pointer file, and the config, hooks and commondir of every ".git" folder (not entered);
// links and "node_modules" are skipped. The files of a directory are examined before its
// subdirectories are entered, so that a crowded subdirectory cannot use up the budget before them. Fails only
// when `dir` itself cannot be listed; `entry_count` beyond kMaxScanEntries says the budget ran out.
common::Status find_protected_files(const std::string& dir, std::vector<std::string>& found, unsigned depth,
                                    unsigned& entry_count, FileSystem& fs);

// Where a root's git metadata lives.
struct GitLocation {
  std::optional<std::string> pointer_file;  // the root's ".git" when it is a "gitdir: " file
  std::optional<std::string> git_dir;       // the ".git" directory or where the pointer leads
  std::optional<std::string> common_dir;    // where the git directory's "commondir" leads, when a directory
  bool refused = false;                     // a pointer named a network or device path and was not followed
};

// Reads the root's ".git" without following links on it. A pointer to a network or device path is not
// followed (opening it would hand the launcher's identity to whoever answers); a note says so.
GitLocation locate_git_dir(const std::string& root, FileSystem& fs, std::vector<std::string>* notes = nullptr);

// The Git directory of a root whose config and hooks apply: the common directory when there is one, else the
// git directory. None when there is none, ".git" is a link, or a pointer was refused.
std::optional<std::string> resolve_git_dir(const std::string& root, FileSystem& fs);

}  // namespace sandbox
