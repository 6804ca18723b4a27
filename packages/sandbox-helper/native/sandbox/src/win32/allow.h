// The writable and protected path sets of a writable workspace, the bounded scan for workspace files and the
// resolution of a root's Git directory.
//
//   sandbox::AllowPolicy policy{.workspace_readwrite = true, .additional_readwrite_paths = {"sub"}};
//   sandbox::AllowSets sets = sandbox::collect_allow_paths(policy, "C:\\w", child_env);
//   for (const std::string& p : sets.protected_paths) deny_write(p);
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
};

// What the allow sets read of the sandbox policy.
struct AllowPolicy {
  bool workspace_readwrite = false;
  std::vector<std::string> additional_readwrite_paths;
  bool disable_tmp_write = false;
};

// Limits of the workspace-file scan: deep or huge trees (build outputs, vendored code) are cut off.
inline constexpr unsigned kMaxScanDepth = 19;     // the root is depth 0
inline constexpr unsigned kMaxScanEntries = 9999;  // per scan, over all levels

// Both sets are empty unless the policy is a writable workspace; the file system is then not read at all.
AllowSets collect_allow_paths(const AllowPolicy& policy, const std::string& launch_dir, const ChildEnv& env,
                              Host& host = system_host());

using PathSink = std::function<void(std::string)>;

// Adds one root (resolved under the launch directory when relative, canonicalised, its verbatim form
// shortened) and what must stay closed inside it.
void scan_allow_root(std::string root, const std::string& launch_dir, const PathSink& add_writable,
                     const PathSink& add_protected, FileSystem& fs);

// The root joined under the launch directory unless it is absolute, canonicalised when possible.
std::string resolve_allow_root(const std::string& root, const std::string& launch_dir, FileSystem& fs);

// Inserts the path when it exists (following links).
void add_existing_path(PathSet& set, std::string path, FileSystem& fs);

// Appends every "*.code-workspace" file and ".tovelignore" file under `dir`, depth first, skipping links,
// "node_modules" and ".git". Fails only when `dir` itself cannot be listed.
common::Status find_protected_files(const std::string& dir, std::vector<std::string>& found, unsigned depth,
                                    unsigned& entry_count, FileSystem& fs);

// The Git directory of a root: the ".git" directory, or where a ".git" file's "gitdir: " line points (its
// "commondir" when that names an existing directory). None when there is none, or ".git" is a link.
std::optional<std::string> resolve_git_dir(const std::string& root, FileSystem& fs);

}  // namespace sandbox
