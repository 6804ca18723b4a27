#include "win32/allow.h"

#include "unicode.h"
#include "utf8.h"

namespace sandbox {
namespace {

// The names inside .tovel that the command may change; everything else there is the host's configuration.
bool is_writable_tovel_entry(std::string_view name) {
  return name == "rules" || name == "commands" || name == "worktrees";
}

std::optional<std::string> read_text(const std::string& path, FileSystem& fs) {
  auto bytes = fs.read_file(path);
  if (!bytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string under(const std::string& base, std::string_view maybe_relative) {
  if (is_absolute_path(maybe_relative)) return std::string(maybe_relative);
  return join_path(base, maybe_relative);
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
  return fs.list_dir(dir, [&](const DirEntry& entry) {
    ++entry_count;
    if (entry_count > kMaxScanEntries) return false;
    // Links may lead out of the workspace or round in circles.
    if (entry.info.is_name_surrogate() || !entry.name_is_unicode) return true;
    std::string path = join_path(dir, entry.name);
    if (entry.info.is_directory) {
      if (entry.name != "node_modules" && entry.name != ".git") {
        (void)find_protected_files(path, found, depth + 1, entry_count, fs);
      }
    } else if (entry.name.ends_with(".code-workspace") || entry.name == ".tovelignore") {
      found.push_back(std::move(path));
    }
    return true;
  });
}

std::optional<std::string> resolve_git_dir(const std::string& root, FileSystem& fs) {
  static constexpr std::string_view kGitdirTag = "gitdir: ";
  std::string dot_git = join_path(root, ".git");
  auto info = fs.metadata(dot_git, /*follow_links=*/false);
  if (!info) return std::nullopt;
  if (info->is_name_surrogate()) return std::nullopt;
  if (info->is_directory) return dot_git;

  auto pointer = read_text(dot_git, fs);
  if (!pointer || !pointer->starts_with(kGitdirTag)) return std::nullopt;
  std::string linked = under(root, common::trim_white_space(std::string_view(*pointer).substr(kGitdirTag.size())));
  auto linked_info = fs.metadata(linked, /*follow_links=*/true);
  if (!linked_info || !linked_info->is_directory) return std::nullopt;

  // A linked work tree keeps its config and hooks in the main repository's directory.
  auto common_text = read_text(join_path(linked, "commondir"), fs);
  if (!common_text) return linked;
  auto canonical = fs.canonicalize(under(linked, common::trim_white_space(*common_text)));
  if (!canonical) return linked;
  auto common_info = fs.metadata(*canonical, /*follow_links=*/true);
  if (!common_info || !common_info->is_directory) return linked;
  return std::move(*canonical);
}

std::string resolve_allow_root(const std::string& root, const std::string& launch_dir, FileSystem& fs) {
  std::string resolved = under(launch_dir, root);
  auto canonical = fs.canonicalize(resolved);
  if (!canonical) return resolved;
  return shorten_verbatim_path(*canonical);
}

void scan_allow_root(std::string root, const std::string& launch_dir, const PathSink& add_writable,
                     const PathSink& add_protected, FileSystem& fs) {
  root = resolve_allow_root(root, launch_dir, fs);
  add_writable(root);

  std::string vscode = join_path(root, ".vscode");
  if (auto info = fs.metadata(vscode, /*follow_links=*/false); info && info->is_plain_directory()) {
    add_protected(vscode);
  }

  std::string tovel = join_path(root, ".tovel");
  if (auto info = fs.metadata(tovel, /*follow_links=*/false); info && info->is_plain_directory()) {
    (void)fs.list_dir(tovel, [&](const DirEntry& entry) {
      if (entry.info.is_name_surrogate()) return true;
      std::string path = join_path(tovel, entry.name);
      if (entry.name_is_unicode && is_writable_tovel_entry(entry.name)) {
        add_writable(std::move(path));
      } else {
        add_protected(std::move(path));
      }
      return true;
    });
  }

  if (auto git_dir = resolve_git_dir(root, fs)) {
    std::string config = join_path(*git_dir, "config");
    if (auto info = fs.metadata(config, /*follow_links=*/false); info && info->is_plain_file()) {
      add_protected(config);
    }
    std::string hooks = join_path(*git_dir, "hooks");
    if (auto info = fs.metadata(hooks, /*follow_links=*/false); info && info->is_plain_directory()) {
      add_protected(hooks);
    }
  }

  std::vector<std::string> found;
  unsigned entry_count = 0;
  (void)find_protected_files(root, found, /*depth=*/0, entry_count, fs);
  for (std::string& path : found) add_protected(std::move(path));
}

AllowSets collect_allow_paths(const AllowPolicy& policy, const std::string& launch_dir, const ChildEnv& env,
                              Host& host) {
  AllowSets sets;
  if (!policy.workspace_readwrite) return sets;
  FileSystem& fs = host.fs;
  auto add_writable = [&](std::string p) { add_existing_path(sets.writable, std::move(p), fs); };
  auto add_protected = [&](std::string p) { add_existing_path(sets.protected_paths, std::move(p), fs); };

  // The launch directory is its own root: a relative one names a place relative to the launcher's current
  // directory, not a second copy of itself below it, so nothing is put in front of it.
  scan_allow_root(launch_dir, /*launch_dir=*/std::string(), add_writable, add_protected, fs);
  for (const std::string& extra : policy.additional_readwrite_paths) {
    scan_allow_root(extra, launch_dir, add_writable, add_protected, fs);
  }

  if (!policy.disable_tmp_write) {
    for (const char* name : {"TEMP", "TMP"}) {
      std::optional<std::string> value;
      if (auto it = env.find(name); it != env.end()) {
        value = it->second;
      } else {
        value = host.env.get(name);
      }
      if (value) add_writable(std::move(*value));
    }
  }
  return sets;
}

}  // namespace sandbox
