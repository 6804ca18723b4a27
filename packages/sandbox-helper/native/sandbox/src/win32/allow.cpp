#include "win32/allow.h"

#include <array>

#include "unicode.h"
#include "utf8.h"
#include "win32/mod.h"

namespace sandbox {
namespace {

// The names inside .tovel that the command may change; everything else there is the host's configuration.
// Compared exactly: an entry in other letter case stays closed, which only ever grants less.
bool is_writable_tovel_entry(std::string_view name) {
  return name == "rules" || name == "commands" || name == "worktrees";
}

// Files of a git directory that decide what git runs or where it looks next.
constexpr std::array<std::string_view, 3> kGitControlFiles = {"config", "config.worktree", "commondir"};
// Folders of a git directory that hold only data, never a nested git directory: not walked.
constexpr std::array<std::string_view, 6> kGitDataFolders = {"objects", "refs", "logs", "lfs", "hooks", "info"};

std::optional<std::string> read_text(const std::string& path, FileSystem& fs) {
  auto bytes = fs.read_file(path);
  if (!bytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string under(const std::string& base, std::string_view maybe_relative) {
  if (is_absolute_path(maybe_relative)) return std::string(maybe_relative);
  return join_path(base, maybe_relative);
}

bool is_plain_directory(const std::string& path, FileSystem& fs) {
  auto info = fs.metadata(path, /*follow_links=*/false);
  return info && info->is_plain_directory();
}

bool is_plain_file(const std::string& path, FileSystem& fs) {
  auto info = fs.metadata(path, /*follow_links=*/false);
  return info && info->is_plain_file();
}

// A relative extra path that names a place below the launch folder: no drive or root of its own, and no ".."
// that climbs above where it started.
bool stays_below(std::string_view relative) {
  if (relative.empty() || is_path_separator(relative[0])) return false;
  if (relative.size() >= 2 && relative[1] == ':') return false;
  int depth = 0;
  size_t i = 0;
  while (i <= relative.size()) {
    size_t end = i;
    while (end < relative.size() && !is_path_separator(relative[end])) ++end;
    std::string_view part = relative.substr(i, end - i);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = end + 1;
  }
  return true;
}

// The path as the system finally names it, shortened to the plain form when that names the same file; the
// path itself when it cannot be resolved.
std::string canonical_form(const std::string& path, FileSystem& fs) {
  auto canonical = fs.canonicalize(path);
  if (!canonical) return path;
  return shorten_verbatim_path(*canonical);
}

// Puts paths into the sets of one launch, each only when it exists.
class Collector {
 public:
  Collector(AllowSets& sets, FileSystem& fs) : sets_(sets), fs_(fs) {}

  void writable(std::string path) { add_existing_path(sets_.writable, std::move(path), fs_); }
  void protect(std::string path) { add_existing_path(sets_.protected_paths, std::move(path), fs_); }
  void seal(std::string path) { add_existing_path(sets_.sealed, std::move(path), fs_); }
  void note(std::string line) { sets_.notes.push_back(std::move(line)); }
  std::vector<std::string>& notes() { return sets_.notes; }
  FileSystem& fs() { return fs_; }

 private:
  AllowSets& sets_;
  FileSystem& fs_;
};

void append_git_control_files(const std::string& git_dir, std::vector<std::string>& found, FileSystem& fs) {
  for (std::string_view name : kGitControlFiles) {
    std::string path = join_path(git_dir, name);
    if (is_plain_file(path, fs)) found.push_back(std::move(path));
  }
  std::string hooks = join_path(git_dir, "hooks");
  if (is_plain_directory(hooks, fs)) found.push_back(std::move(hooks));
}

void protect_git_control_files(const std::string& git_dir, Collector& out) {
  std::vector<std::string> found;
  append_git_control_files(git_dir, found, out.fs());
  for (std::string& path : found) out.protect(std::move(path));
}

// Submodule git directories sit under "modules" at any depth (a submodule's name may hold slashes, and
// submodules have submodules), linked work trees under "worktrees": every folder there gets its control files
// protected, whether or not it looks like a git directory yet.
struct WalkBudget {
  unsigned left = kMaxScanEntries;
  bool ran_out = false;
};

void protect_nested_git_dirs(const std::string& dir, unsigned depth, WalkBudget& budget, Collector& out) {
  if (depth > kMaxScanDepth || budget.ran_out) return;
  (void)out.fs().list_dir(dir, [&](const DirEntry& entry) {
    if (budget.left == 0) {
      budget.ran_out = true;
      return false;
    }
    --budget.left;
    if (!entry.info.is_plain_directory()) return true;
    for (std::string_view data : kGitDataFolders) {
      if (names_equal(entry.name, data)) return true;
    }
    auto path = join_listed_name(dir, entry.name);
    if (!path) return true;
    protect_git_control_files(*path, out);
    protect_nested_git_dirs(*path, depth + 1, budget, out);
    return true;
  });
}

void protect_git_metadata(const std::string& root, bool block_git_writes, Collector& out) {
  GitLocation git = locate_git_dir(root, out.fs(), &out.notes());
  // The pointer file decides which directory git reads: rewritten, it leads git to a config the command made.
  if (git.pointer_file) out.protect(*git.pointer_file);
  WalkBudget budget;
  for (const auto& dir : {git.git_dir, git.common_dir}) {
    if (!dir) continue;
    if (block_git_writes) out.protect(*dir);
    protect_git_control_files(*dir, out);
    for (std::string_view nested : {"modules", "worktrees"}) {
      std::string path = join_path(*dir, nested);
      if (is_plain_directory(path, out.fs())) protect_nested_git_dirs(path, /*depth=*/0, budget, out);
    }
  }
  if (budget.ran_out) {
    out.note("Walk of the git folders of " + root + " stopped after " + std::to_string(kMaxScanEntries) +
             " entries; submodule and work tree settings beyond them are not protected");
  }
}

void scan_allow_root(const std::string& root, bool block_git_writes, Collector& out) {
  FileSystem& fs = out.fs();
  out.writable(root);

  std::string vscode = join_path(root, ".vscode");
  if (is_plain_directory(vscode, fs)) out.protect(vscode);

  std::string tovel = join_path(root, ".tovel");
  if (is_plain_directory(tovel, fs)) {
    // New entries (a settings file, hooks) would be read by the host as its own configuration.
    out.seal(tovel);
    (void)fs.list_dir(tovel, [&](const DirEntry& entry) {
      if (entry.info.is_name_surrogate()) return true;
      auto path = join_listed_name(tovel, entry.name);
      if (!path) return true;
      if (entry.name_is_unicode && is_writable_tovel_entry(entry.name)) {
        out.writable(std::move(*path));
      } else {
        out.protect(std::move(*path));
      }
      return true;
    });
  }

  protect_git_metadata(root, block_git_writes, out);

  std::vector<std::string> found;
  unsigned entry_count = 0;
  (void)find_protected_files(root, found, /*depth=*/0, entry_count, fs);
  if (entry_count > kMaxScanEntries) {
    out.note("Protected-file scan of " + root + " stopped after " + std::to_string(kMaxScanEntries) +
             " entries; workspace files beyond them are not protected");
  }
  for (std::string& path : found) out.protect(std::move(path));
}

// One writable root as given and as it resolves.
struct Root {
  std::string given;     // as the policy or environment wrote it
  std::string resolved;  // joined under the launch folder when relative
  std::string path;      // canonical, shortened when possible: the member of the writable set
  bool exists = false;
};

// The places of the launcher itself that no root may cover: with write access there the command could
// change the capability SIDs of later launches or the shims that stand in for ssh.
struct OwnPlace {
  std::string_view what;
  std::string path;
};

common::Status check_root(const Root& root, const std::vector<Root>& roots, const std::vector<OwnPlace>& own,
                          FileSystem& fs) {
  const std::string shown = "Writable path " + root.given;
  if (is_volume_root(root.path)) return common::fail(shown + " is the root of a drive");
  for (const OwnPlace& place : own) {
    if (path_is_within(place.path, root.path)) return common::fail(shown + " holds " + std::string(place.what));
  }
  // A link inside a writable root can be swapped by the command for one leading anywhere; a later launch
  // would then grant write access on wherever it leads.
  for (const std::string& prefix : path_prefixes(root.resolved)) {
    auto info = fs.metadata(prefix, /*follow_links=*/false);
    if (!info) break;
    if (!info->is_name_surrogate()) continue;
    std::string parent = prefix.substr(0, prefix.find_last_of("\\/"));
    std::string parent_path = canonical_form(parent, fs);
    for (const Root& other : roots) {
      if (other.exists && (path_is_within(parent_path, other.path) || path_is_within(parent, other.path))) {
        return common::fail(shown + " is reached through a link inside writable path " + other.given);
      }
    }
  }
  return {};
}

std::vector<OwnPlace> own_places(Host& host) {
  std::vector<OwnPlace> places;
  auto profile = host.env.profile_folder();
  if (!profile) return places;
  const std::pair<std::string_view, std::string> named[] = {
      {"the profile folder", *profile},
      {"the sandbox state folder", join_path(*profile, kStateDirName)},
      {"the sandbox shim folder", join_path(*profile, kDenyBinDirName)},
  };
  for (const auto& [what, path] : named) {
    places.push_back({what, path});
    std::string canonical = canonical_form(path, host.fs);
    if (canonical != path) places.push_back({what, std::move(canonical)});
  }
  return places;
}

}  // namespace

bool PathSet::insert(std::string path) {
  std::string key = path_key(path);
  return members_.try_emplace(std::move(key), std::move(path)).second;
}

std::vector<std::string> PathSet::paths() const {
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (const auto& [key, path] : members_) out.push_back(path);
  return out;
}

void add_existing_path(PathSet& set, std::string path, FileSystem& fs) {
  if (fs.metadata(path, /*follow_links=*/true)) set.insert(std::move(path));
}

common::Status find_protected_files(const std::string& dir, std::vector<std::string>& found, unsigned depth,
                                    unsigned& entry_count, FileSystem& fs) {
  if (depth > kMaxScanDepth || entry_count > kMaxScanEntries) return {};
  std::vector<std::string> subdirs;
  auto listed = fs.list_dir(dir, [&](const DirEntry& entry) {
    ++entry_count;
    if (entry_count > kMaxScanEntries) return false;
    // Links may lead out of the workspace or round in circles.
    if (entry.info.is_name_surrogate() || !entry.name_is_unicode) return true;
    auto path = join_listed_name(dir, entry.name);
    if (!path) return true;
    if (names_equal(entry.name, ".git")) {
      // A submodule or nested repository: git run in the workspace reads its pointer file or its settings.
      if (entry.info.is_directory) {
        append_git_control_files(*path, found, fs);
      } else {
        found.push_back(std::move(*path));
      }
    } else if (entry.info.is_directory) {
      if (!names_equal(entry.name, "node_modules")) subdirs.push_back(std::move(*path));
    } else if (name_ends_with(entry.name, ".code-workspace") || names_equal(entry.name, ".tovelignore")) {
      found.push_back(std::move(*path));
    }
    return true;
  });
  if (!listed) return listed;
  for (const std::string& sub : subdirs) (void)find_protected_files(sub, found, depth + 1, entry_count, fs);
  return {};
}

GitLocation locate_git_dir(const std::string& root, FileSystem& fs, std::vector<std::string>* notes) {
  static constexpr std::string_view kGitdirTag = "gitdir: ";
  GitLocation out;
  auto refuse = [&](const std::string& file, std::string_view target) {
    out.refused = true;
    if (notes != nullptr) {
      notes->push_back("Not following " + file + ": " + std::string(target) + " is a network or device path");
    }
  };
  std::string dot_git = join_path(root, ".git");
  auto info = fs.metadata(dot_git, /*follow_links=*/false);
  if (!info || info->is_name_surrogate()) return out;
  if (info->is_directory) {
    out.git_dir = dot_git;
  } else {
    out.pointer_file = dot_git;
    auto pointer = read_text(dot_git, fs);
    if (!pointer || !pointer->starts_with(kGitdirTag)) return out;
    std::string_view target = common::trim_white_space(std::string_view(*pointer).substr(kGitdirTag.size()));
    if (names_network_or_device(target)) {
      refuse(dot_git, target);
      return out;
    }
    std::string linked = under(root, target);
    auto linked_info = fs.metadata(linked, /*follow_links=*/true);
    if (!linked_info || !linked_info->is_directory) return out;
    out.git_dir = std::move(linked);
  }

  // A linked work tree keeps its config and hooks in the main repository's directory; git follows a
  // "commondir" file in a ".git" folder as well.
  std::string commondir = join_path(*out.git_dir, "commondir");
  auto common_text = read_text(commondir, fs);
  if (!common_text) return out;
  std::string_view target = common::trim_white_space(*common_text);
  if (names_network_or_device(target)) {
    refuse(commondir, target);
    return out;
  }
  auto canonical = fs.canonicalize(under(*out.git_dir, target));
  if (!canonical) return out;
  auto common_info = fs.metadata(*canonical, /*follow_links=*/true);
  if (common_info && common_info->is_directory) out.common_dir = std::move(*canonical);
  return out;
}

std::optional<std::string> resolve_git_dir(const std::string& root, FileSystem& fs) {
  GitLocation git = locate_git_dir(root, fs);
  if (git.refused) return std::nullopt;
  return git.common_dir ? git.common_dir : git.git_dir;
}

common::Result<AllowSets> collect_allow_paths(const AllowPolicy& policy, const std::string& launch_dir,
                                              const ChildEnv& env, Host& host) {
  AllowSets sets;
  if (!policy.workspace_readwrite) return sets;
  FileSystem& fs = host.fs;

  std::vector<Root> roots;
  auto add_root = [&](std::string given, std::string resolved) {
    Root root{std::move(given), resolved, canonical_form(resolved, fs), false};
    root.exists = fs.metadata(root.path, /*follow_links=*/true).has_value();
    roots.push_back(std::move(root));
  };
  // The launch directory is its own root: a relative one names a place relative to the launcher's current
  // directory, not a second copy of itself below it, so nothing is put in front of it.
  add_root(launch_dir, launch_dir);
  for (const std::string& extra : policy.additional_readwrite_paths) {
    if (!is_absolute_path(extra) && !stays_below(extra)) {
      return common::fail("Writable path " + extra + " leaves the launch folder");
    }
    add_root(extra, under(launch_dir, extra));
  }
  const size_t scanned_roots = roots.size();
  if (!policy.disable_tmp_write) {
    for (const char* name : {"TEMP", "TMP"}) {
      std::optional<std::string> value;
      if (auto it = env.find(name); it != env.end()) {
        value = it->second;
      } else {
        value = host.env.get(name);
      }
      // Taken literally: neither joined under the launch folder nor canonicalised.
      if (value) roots.push_back(Root{*value, *value, *value, fs.metadata(*value, true).has_value()});
    }
  }

  const std::vector<OwnPlace> own = own_places(host);
  for (const Root& root : roots) {
    if (!root.exists) continue;
    if (auto checked = check_root(root, roots, own, fs); !checked) return common::fail(std::move(checked.error()));
  }

  Collector out(sets, fs);
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i < scanned_roots) {
      scan_allow_root(roots[i].path, policy.block_git_writes, out);
    } else {
      out.writable(roots[i].path);
    }
  }
  return sets;
}

}  // namespace sandbox
