// What of a git folder inside a writable workspace the sandboxed command must not change, because the user's
// git later runs it or reads it as configuration: the control files and hooks of the folder, what its
// configuration points at (a hooks path, included files), links among them, the git folders of submodules and
// work trees below it, the git folders of the submodules its configuration names, the control files that are
// absent at launch, and what the user's and the system's configuration names; after the command, the submodule
// folders it made.
//
//   sandbox::GitProtector git(sets, fs, {"C:\\w"}, home, /*block_writes=*/false);
//   for (const std::string& file : user.files) git.protect_user_config(file);   // git_user_config.h, first
//   git.protect_git_dir("C:\\w\\.git", {.work_tree = "C:\\w", .dot_git_of_root = true});
//   // sets.protected_paths now holds C:\w\.git\config, C:\w\.git\hooks, ...; sets.watched what was absent
//
// Only the file system is read; the sets are written. A path that the configuration names is protected only
// where it lies in a writable root: elsewhere the command cannot write it anyway.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "win32/allow.h"
#include "win32/host.h"

namespace sandbox {

// How a git folder is used, which decides what its relative settings mean and what git itself writes there.
struct GitFolderRole {
  // Where the hooks of the folder run, and so what a relative core.hooksPath is relative to; none when not
  // known (a submodule's folder), where the folder's own core.worktree or its parent stands in.
  std::optional<std::string> work_tree;
  bool dot_git_of_root = false;  // the ".git" folder of a writable root itself
};

class GitProtector {
 public:
  // `roots` are the writable roots of the launch (canonical, shortened); `home` the folder git expands "~/"
  // from (HOME as Git for Windows takes it, git_user_config.h).
  GitProtector(AllowSets& sets, FileSystem& fs, std::vector<std::string> roots, std::optional<std::string> home,
               bool block_writes);

  // The folder and every git folder below it (submodules, work trees); each folder is handled once.
  void protect_git_dir(const std::string& dir, const GitFolderRole& role);

  // A target that lies in a writable root: protected when it exists (links resolved), watched when not.
  void protect_target(const std::string& path);

  // A configuration file git reads for every repository (the user's, the system's): protected where it lies in
  // a writable root, watched there when absent, and read for what it names. Called before any git folder, so
  // that a relative core.hooksPath in it is taken in the work tree of each repository, as git takes it.
  void protect_user_config(const std::string& file);

  bool within_roots(const std::string& path) const;

 private:
  void protect_folder(const std::string& dir, const GitFolderRole& role, bool git_folder);
  void protect_below(const std::string& dir);
  void protect_hooks(const std::string& hooks);
  void protect_hooks_path(const std::string& value, const std::string& base);
  void protect_declared_submodule(const std::string& git_dir, const std::string& name);
  void warn_if_walks_ran_out();
  // What the configuration of one git folder names beyond what its reading protects at once.
  struct ConfigFindings {
    std::optional<std::string> work_tree;  // where its core.worktree leads
    std::vector<std::string> submodules;   // the names of its "submodule.<name>.*" sections
  };
  // `work_tree` is none for the user's and the system's configuration, which belongs to no one repository.
  void read_config(const std::string& file, const std::optional<std::string>& work_tree, unsigned depth,
                   ConfigFindings& found);
  std::optional<std::string> config_path(const std::string& value, const std::string& base) const;
  void protect(std::string path);
  void watch(std::string path, bool remove_when_made);

  AllowSets& sets_;
  FileSystem& fs_;
  std::vector<std::string> roots_;
  std::optional<std::string> home_;
  bool block_writes_;
  std::unordered_set<std::string> done_;  // path keys of the folders and config files already handled
  // core.hooksPath values of the user's and the system's configuration that are relative to a work tree.
  std::vector<std::string> user_hooks_paths_;
  unsigned submodule_depth_ = 0;  // git folders reached through names of submodules, nested
  // One budget for every walk and every configuration read of the launch: the command can make as many git
  // folders and configuration files as it likes, and each later launch must still end.
  ScanBudget walk_budget_;
  std::size_t config_bytes_left_;
  bool walk_warned_ = false;
  bool config_warned_ = false;
};

// Whether a folder is a git folder by what git itself looks for: a HEAD file beside an objects folder or a
// commondir file.
bool looks_like_git_folder(const std::string& dir, FileSystem& fs);

// What the command made below the "modules" folder of a git folder, by what the snapshot knew.
struct NewGitEntries {
  std::vector<std::string> folders;  // an entry of a "modules" folder, or a folder that looks like a git folder
  std::vector<std::string> links;
};

// The folders and links below `git_dir`'s "modules" folder that the snapshot does not know, nearest first; a new
// folder is not gone into. Walked within `budget`, as the launch walked it.
void find_new_submodule_entries(const std::string& git_dir, const GitFolderSnapshot& snapshot, ScanBudget& budget,
                                FileSystem& fs, NewGitEntries& found);

}  // namespace sandbox
