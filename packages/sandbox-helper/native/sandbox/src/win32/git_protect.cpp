#include "win32/git_protect.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <initializer_list>

#include "git_config.h"
#include "unicode.h"
#include "win32/path_rules.h"

namespace sandbox {
namespace {

// Files of a git folder that decide what git runs or where it looks next.
constexpr std::array<std::string_view, 3> kControlFiles = {"config", "config.worktree", "commondir"};
// Folders of a git folder that hold only data, never a nested git folder: not walked. Skipped only inside a
// git folder: elsewhere under "modules" such a name is a submodule's.
constexpr std::array<std::string_view, 6> kDataFolders = {"objects", "refs", "logs", "lfs", "hooks", "info"};
// Far more than any real configuration; a longer file is not read, and the user is told so.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
// Git's own limit on nested includes.
constexpr unsigned kMaxIncludeDepth = 10;
// All configuration files of one launch together: a few dozen real ones are a few KiB each.
constexpr std::size_t kMaxConfigBytesPerLaunch = std::size_t{16} << 20;

bool is_data_folder(std::string_view name) {
  for (std::string_view data : kDataFolders) {
    if (names_equal(name, data)) return true;
  }
  return false;
}

// One key for every spelling of a path: verbatim or plain, with or without "..", in any letter case.
std::string identity(const std::string& path) {
  return common::to_lower_ascii(path_key(normalize_path_lexically(shorten_verbatim_path(path))));
}

// Git refuses a submodule name with a ".." component, which would lead out of "modules". So are names that
// Windows would read as another place: a drive or stream (a colon), a root, a control character, or a
// component of dots and spaces only, which the system may shorten to "..".
bool is_safe_submodule_name(std::string_view name) {
  if (name.empty() || is_path_separator(name.front())) return false;
  if (name.find(':') != std::string_view::npos) return false;
  if (common::find_control_character(name) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_path_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part.find_first_not_of(". ") == std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// Walks the folders below the `nested` folders of a git folder breadth first within the budget, passing over
// the data folders of git folders, so that a crowded folder cannot hide its siblings. `folder` sees each one with
// whether it looks like a git folder, and says whether to go into it; `link` sees the links met among them.
void walk_below(const std::string& git_dir, std::initializer_list<std::string_view> nested, ScanBudget& budget,
                FileSystem& fs, const std::function<bool(const std::string&, bool)>& folder,
                const std::function<void(const std::string&)>& link) {
  struct Pending {
    std::string dir;
    unsigned depth;
  };
  std::deque<Pending> queue;
  for (std::string_view name : nested) {
    std::string path = join_path(git_dir, name);
    auto info = fs.metadata(path, /*follow_links=*/false);
    if (info && info->is_plain_directory()) queue.push_back({std::move(path), 0});
  }
  while (!queue.empty()) {
    Pending current = std::move(queue.front());
    queue.pop_front();
    const bool git_folder = current.depth > 0 && looks_like_git_folder(current.dir, fs);
    if (current.depth > 0 && !folder(current.dir, git_folder)) continue;
    if (current.depth >= budget.depth) continue;
    (void)budget.list(fs, current.dir, [&](const DirEntry& entry) {
      if (git_folder && is_data_folder(entry.name)) return true;
      if (!entry.info.is_directory && !entry.info.is_name_surrogate()) return true;
      auto path = join_listed_name(current.dir, entry.name);
      if (!path) return true;
      if (entry.info.is_name_surrogate()) {
        link(*path);
      } else {
        queue.push_back({std::move(*path), current.depth + 1});
      }
      return true;
    });
  }
}

// Where git looks for a submodule's git folder: an entry of a "modules" folder (a submodule's name, or its
// first part), or a folder that looks like a git folder.
bool may_be_submodule_folder(const std::string& dir, bool git_folder) {
  return git_folder || names_equal(last_name(parent_path(dir)), "modules");
}

}  // namespace

void GitFolderSnapshot::add_known(const std::string& path) { known_.insert(identity(path)); }

bool GitFolderSnapshot::knows(const std::string& path) const { return known_.contains(identity(path)); }

bool looks_like_git_folder(const std::string& dir, FileSystem& fs) {
  auto head = fs.metadata(join_path(dir, "HEAD"), /*follow_links=*/false);
  if (!head || !head->is_plain_file()) return false;
  auto objects = fs.metadata(join_path(dir, "objects"), /*follow_links=*/false);
  if (objects && objects->is_plain_directory()) return true;
  auto commondir = fs.metadata(join_path(dir, "commondir"), /*follow_links=*/false);
  return commondir && commondir->is_plain_file();
}

GitProtector::GitProtector(AllowSets& sets, FileSystem& fs, std::vector<std::string> roots,
                           std::optional<std::string> home, bool block_writes)
    : sets_(sets),
      fs_(fs),
      roots_(std::move(roots)),
      home_(std::move(home)),
      block_writes_(block_writes),
      config_bytes_left_(kMaxConfigBytesPerLaunch) {}

bool GitProtector::within_roots(const std::string& path) const {
  for (const std::string& root : roots_) {
    if (path_is_within(path, root)) return true;
  }
  return false;
}

void GitProtector::protect(std::string path) { add_existing_path(sets_.protected_paths, std::move(path), fs_); }

void GitProtector::watch(std::string path, bool remove_when_made) {
  sets_.watched.push_back({std::move(path), remove_when_made});
}

void GitProtector::protect_target(const std::string& path) {
  std::string normal = normalize_path_lexically(path);
  auto canonical = fs_.canonicalize(normal);
  if (!canonical) {
    // Missing now, made later by the command, read by git then: all that can be done is to look afterwards.
    if (within_roots(normal)) watch(std::move(normal), /*remove_when_made=*/false);
    return;
  }
  std::string target = shorten_verbatim_path(*canonical);
  if (within_roots(target)) protect(std::move(target));
}

void GitProtector::protect_user_config(const std::string& file) {
  const std::string normal = normalize_path_lexically(file);
  if (fs_.canonicalize(normal)) {
    protect_target(normal);
  } else {
    // Absent: watched where it would be made, which the links on the part that exists decide (a ".config"
    // that is a junction into a workspace, say).
    std::string existing = normal;
    std::string rest;
    while (true) {
      const std::string parent = parent_path(existing);
      if (parent == existing) break;
      const std::string name(last_name(existing));
      rest = rest.empty() ? name : name + "\\" + rest;
      existing = parent;
      if (auto canonical = fs_.canonicalize(existing)) {
        const std::string leads_to = join_path(shorten_verbatim_path(*canonical), rest);
        if (within_roots(leads_to)) watch(leads_to, /*remove_when_made=*/false);
        break;
      }
    }
  }
  ConfigFindings ignored;
  read_config(normal, /*work_tree=*/std::nullopt, /*depth=*/0, ignored);
}

void GitProtector::protect_git_dir(const std::string& dir, const GitFolderRole& role) {
  if (done_.contains(identity(dir))) return;
  sets_.git_folders.git_dirs.push_back(dir);
  protect_folder(dir, role, /*git_folder=*/true);
  protect_below(dir);
}

void GitProtector::protect_folder(const std::string& dir, const GitFolderRole& role, bool git_folder) {
  if (!done_.insert(identity(dir)).second) return;
  if (block_writes_ && git_folder) protect(dir);

  // The folder's own core.worktree stands in for an unknown work tree, its parent for a missing setting.
  std::string work_tree = role.work_tree.value_or(parent_path(dir));
  ConfigFindings found;
  for (std::string_view name : kControlFiles) {
    std::string path = join_path(dir, name);
    auto info = fs_.metadata(path, /*follow_links=*/false);
    if (!info) {
      // Git writes a commondir only into a linked work tree's folder, never into the ".git" of a work tree.
      if (git_folder) watch(std::move(path), role.dot_git_of_root && name == "commondir");
      continue;
    }
    if (info->is_directory) continue;
    if (info->is_name_surrogate()) {
      // An entry on the link would land on its target anyway; the target is what git reads.
      protect_target(path);
    } else {
      protect(path);
    }
    if (name != "commondir") read_config(path, work_tree, /*depth=*/0, found);
  }

  std::string hooks = join_path(dir, "hooks");
  auto hooks_info = fs_.metadata(hooks, /*follow_links=*/false);
  if (!hooks_info) {
    if (git_folder) watch(std::move(hooks), /*remove_when_made=*/false);
  } else if (hooks_info->is_name_surrogate()) {
    protect_target(hooks);
    protect_hooks(hooks);
  } else if (hooks_info->is_directory) {
    protect(hooks);
    protect_hooks(hooks);
  }

  if (!git_folder) return;
  for (const std::string& value : user_hooks_paths_) protect_hooks_path(value, found.work_tree.value_or(work_tree));
  for (const std::string& name : found.submodules) protect_declared_submodule(dir, name);

  std::string alternates = join_path(dir, "objects\\info\\alternates");
  auto alternates_info = fs_.metadata(alternates, /*follow_links=*/false);
  if (!alternates_info) {
    watch(std::move(alternates), /*remove_when_made=*/false);
  } else if (alternates_info->is_name_surrogate()) {
    protect_target(alternates);
  } else if (!alternates_info->is_directory) {
    protect(std::move(alternates));
  }
}

// The deny entry on a hooks folder closes what it holds, but not what a link in it leads to.
void GitProtector::protect_hooks(const std::string& hooks) {
  (void)walk_budget_.list(fs_, hooks, [&](const DirEntry& entry) {
    if (!entry.info.is_name_surrogate()) return true;
    if (auto path = join_listed_name(hooks, entry.name)) protect_target(*path);
    return true;
  });
  warn_if_walks_ran_out();
}

void GitProtector::protect_hooks_path(const std::string& value, const std::string& base) {
  auto hooks = config_path(value, base);
  if (!hooks) return;
  protect_target(*hooks);
  protect_hooks(normalize_path_lexically(*hooks));
}

// A submodule named in the configuration has its git folder at modules\<name>, looked up directly: however
// many folders the command makes beside it, or however it rewrites ".gitmodules", the walk's budget cannot
// hide it. Nested as deep as the walk goes, and no deeper.
void GitProtector::protect_declared_submodule(const std::string& git_dir, const std::string& name) {
  if (!is_safe_submodule_name(name) || submodule_depth_ >= kMaxScanDepth) return;
  std::string relative = name;
  std::ranges::replace(relative, '/', '\\');
  const std::string dir = join_path(join_path(git_dir, "modules"), relative);
  auto info = fs_.metadata(dir, /*follow_links=*/false);
  if (!info || !info->is_plain_directory()) return;
  ++submodule_depth_;
  protect_git_dir(dir, GitFolderRole{});
  --submodule_depth_;
}

void GitProtector::warn_if_walks_ran_out() {
  if (!walk_budget_.ran_out || walk_warned_) return;
  walk_warned_ = true;
  sets_.warnings.push_back("Walk of the git folders stopped at its limit (" + std::to_string(kMaxEntriesPerFolder) +
                           " entries a folder, " + std::to_string(kMaxScanEntries) +
                           " in all); submodule, work tree and hook settings beyond them are not protected");
}

// A value of a path setting as git reads it: "~/" from the user's folder, a relative one from `base`.
std::optional<std::string> GitProtector::config_path(const std::string& value, const std::string& base) const {
  std::string_view text = value;
  if (text.empty() || common::find_control_character(text) != std::string_view::npos) return std::nullopt;
  if (text.starts_with("~/") || text.starts_with("~\\")) {
    if (!home_) return std::nullopt;
    return join_path(*home_, text.substr(2));
  }
  // "~user" and "%(prefix)" name places the command cannot have made.
  if (text.starts_with('~') || text.starts_with("%(")) return std::nullopt;
  if (names_network_or_device(text)) return std::nullopt;
  return join_path(base, text);
}

void GitProtector::read_config(const std::string& file, const std::optional<std::string>& work_tree, unsigned depth,
                               ConfigFindings& found) {
  if (!done_.insert(identity(file)).second) return;
  const std::size_t limit = std::min(kMaxConfigBytes, config_bytes_left_);
  auto text = fs_.read_file_head(file, limit + 1);
  if (!text) {
    // An absent file is no fault: git reads the files that are there. One that is there and cannot be read
    // (locked, no access) may name what the command could change.
    auto info = fs_.metadata(file, /*follow_links=*/true);
    if (info && !info->is_directory) {
      sets_.warnings.push_back("Git configuration " + file + " could not be read (" + text.error().message() +
                               "); the hooks and files it names are not protected");
    }
    return;
  }
  if (text->size() > limit) {
    if (limit == kMaxConfigBytes) {
      sets_.warnings.push_back("Git configuration " + file +
                               " is too long to read; the hooks and files it names are not protected");
    } else if (!config_warned_) {
      config_warned_ = true;
      sets_.warnings.push_back("Git configuration files stopped being read at " + file +
                               ", past their limit for one launch; the hooks and files they name are not protected");
    }
    config_bytes_left_ -= std::min(config_bytes_left_, text->size());
    return;
  }
  config_bytes_left_ -= text->size();
  // Git refuses a configuration it cannot read, so nothing it names is used while it stays so; but the reading
  // here may differ from git's in a corner, and the user should hear of a file that protects nothing.
  auto entries = common::git_config::parse(*text, file);
  if (!entries) {
    sets_.warnings.push_back("Git configuration could not be read: " + entries.error().message() +
                             "; the hooks and files it names are not protected");
    return;
  }
  const std::string dir = parent_path(file);
  std::optional<std::string> hooks_base = work_tree;
  for (const auto& e : *entries) {
    if (work_tree && e.section == "core" && e.key == "worktree" && e.value) {
      if (auto tree = config_path(*e.value, dir)) {
        hooks_base = normalize_path_lexically(*tree);
        found.work_tree = hooks_base;
      }
    }
  }
  for (const auto& e : *entries) {
    if (work_tree && e.section == "submodule" && e.subsection &&
        std::ranges::find(found.submodules, *e.subsection) == found.submodules.end()) {
      found.submodules.push_back(*e.subsection);
    }
    if (!e.value) continue;
    if (e.section == "core" && e.key == "hookspath") {
      // Relative to the work tree of whichever repository git runs in: each one's is taken as it is protected.
      if (!hooks_base && !e.value->starts_with('~') && !is_absolute_path(*e.value)) {
        if (std::ranges::find(user_hooks_paths_, *e.value) == user_hooks_paths_.end()) {
          user_hooks_paths_.push_back(*e.value);
        }
        continue;
      }
      protect_hooks_path(*e.value, hooks_base.value_or(dir));
    } else if (e.key == "path" && (e.section == "include" || (e.section == "includeif" && e.subsection))) {
      auto included = config_path(*e.value, dir);
      if (!included) continue;
      protect_target(*included);
      if (depth < kMaxIncludeDepth) read_config(normalize_path_lexically(*included), work_tree, depth + 1, found);
    }
  }
}

// Submodule git folders sit under "modules" at any depth (a submodule's name may hold slashes, and submodules
// have submodules), linked work trees under "worktrees": every folder there gets its control files protected,
// whether or not it looks like a git folder yet. The submodule folders and links met are kept, so that those
// the command adds are found afterwards.
void GitProtector::protect_below(const std::string& git_dir) {
  GitFolderSnapshot& snapshot = sets_.git_folders;
  const std::string modules = join_path(git_dir, "modules");
  walk_below(
      git_dir, {"modules", "worktrees"}, walk_budget_, fs_,
      [&](const std::string& dir, bool git_folder) {
        if (may_be_submodule_folder(dir, git_folder) && path_is_within(dir, modules)) snapshot.add_known(dir);
        protect_folder(dir, GitFolderRole{}, git_folder);
        return true;
      },
      [&](const std::string& link) {
        if (path_is_within(link, modules)) snapshot.add_known(link);
      });
  warn_if_walks_ran_out();
}

void find_new_submodule_entries(const std::string& git_dir, const GitFolderSnapshot& snapshot, ScanBudget& budget,
                                FileSystem& fs, NewGitEntries& found) {
  walk_below(
      git_dir, {"modules"}, budget, fs,
      [&](const std::string& dir, bool git_folder) {
        if (!may_be_submodule_folder(dir, git_folder) || snapshot.knows(dir)) return true;
        // What a new one holds is part of it.
        found.folders.push_back(dir);
        return false;
      },
      [&](const std::string& link) {
        if (!snapshot.knows(link)) found.links.push_back(link);
      });
}

}  // namespace sandbox
