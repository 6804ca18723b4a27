#include "win32/allow.h"

#include <deque>
#include <ostream>
#include <string_view>

#include "git_config.h"
#include "unicode.h"
#include "utf8.h"
#include "win32/git_protect.h"
#include "win32/git_user_config.h"
#include "win32/mod.h"
#include "win32/path_rules.h"

namespace sandbox {
namespace {

// The names inside .tovel that the command may change; everything else there is the host's configuration.
// Compared exactly: an entry in other letter case stays closed, which only ever grants less.
bool is_writable_tovel_entry(std::string_view name) {
  return name == "rules" || name == "commands" || name == "worktrees";
}

// A ".git" pointer or "commondir" file names one path; a longer one is not such a file, and is not read whole.
constexpr std::size_t kMaxPointerBytes = 4096;
// Far more than any real list of submodules; a longer ".gitmodules" is left to the workspace scan.
constexpr std::size_t kMaxGitmodulesBytes = std::size_t{1} << 20;

std::optional<std::string> read_pointer_text(const std::string& path, FileSystem& fs) {
  auto bytes = fs.read_file_head(path, kMaxPointerBytes + 1);
  if (!bytes || bytes->size() > kMaxPointerBytes || !common::is_valid_utf8(*bytes)) return std::nullopt;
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

// One writable root as given and as it resolves.
struct Root {
  std::string given;     // as the policy or environment wrote it
  std::string resolved;  // joined under the launch folder when relative, then read as the system reads it
  std::string path;      // canonical, shortened when possible: the member of the writable set
  bool scanned = false;  // the launch folder and the extra paths; temp folders are only granted
};

// The places of the launcher itself that no root may cover: with write access there the command could
// change the capability SIDs of later launches or the shims that stand in for ssh. So are the folders the
// user's git reads its own configuration from, which names what git runs in every repository.
struct OwnPlace {
  std::string_view what;
  std::string path;
};

std::vector<OwnPlace> own_places(Host& host) {
  std::vector<OwnPlace> places;
  auto add = [&](std::string_view what, const std::string& path) {
    places.push_back({what, path});
    std::string canonical = canonical_form(path, host.fs);
    if (canonical != path) places.push_back({what, std::move(canonical)});
  };
  if (auto profile = host.env.profile_folder()) {
    add("the profile folder", *profile);
    add("the sandbox state folder", join_path(*profile, kStateDirName));
    add("the sandbox shim folder", join_path(*profile, kDenyBinDirName));
  }
  GitUserConfig git = git_home_folders(host);
  if (git.home) add("the git home folder (HOME)", normalize_path_lexically(*git.home));
  if (git.xdg_config_home) {
    add("the XDG configuration folder (XDG_CONFIG_HOME)", normalize_path_lexically(*git.xdg_config_home));
  }
  return places;
}

// Decides each root of one launch at the moment it is granted, so that what is checked is what is granted.
class RootChecker {
 public:
  RootChecker(const std::vector<Root>& roots, Host& host, const NewEntryProbe& probe)
      : own_(own_places(host)), fs_(host.fs), probe_(probe) {
    // Every root of the launch, present or not: one made later is a writable root all the same.
    for (const Root& root : roots) {
      spellings_.push_back(root.resolved);
      std::string canonical = canonical_form(root.resolved, fs_);
      if (canonical != root.resolved) spellings_.push_back(std::move(canonical));
    }
  }

  // The root's member of the writable set, none when it does not exist, or why it must not be granted.
  common::Result<std::optional<std::string>> check(const Root& root) {
    const std::string shown = "Writable path " + root.given;
    auto info = fs_.metadata(root.resolved, /*follow_links=*/false);
    if (!info) return std::optional<std::string>();
    // A link the command made while it could write there would carry this grant to wherever it leads.
    if (info->is_name_surrogate()) return common::fail(shown + " is a symbolic link or junction");
    std::string path = canonical_form(root.resolved, fs_);
    // An access entry written through a share lands on whatever the server maps it to, under the server's own
    // access check, which knows nothing of the restricted token; and texts cannot tell which local folder a
    // share or a mapped drive stands for, so the checks below could not see the profile behind one.
    if (names_network_or_device(root.resolved) || names_network_or_device(path)) {
      return common::fail(shown + " is a network or device path");
    }
    if (is_volume_root(path)) return common::fail(shown + " is the root of a drive");
    for (const OwnPlace& place : own_) {
      if (path_is_within(place.path, path)) return common::fail(shown + " holds " + std::string(place.what));
    }
    for (const std::string& prefix : path_prefixes(root.resolved)) {
      auto prefix_info = fs_.metadata(prefix, /*follow_links=*/false);
      if (!prefix_info) break;
      if (!prefix_info->is_name_surrogate()) continue;
      const std::string parent = parent_path(prefix);
      const std::string parent_path = canonical_form(parent, fs_);
      for (const std::string& other : spellings_) {
        if (path_is_within(parent_path, other) || path_is_within(parent, other)) {
          return common::fail(shown + " is reached through a link inside writable path " + other);
        }
      }
      if (probe_ && (probe_(parent) || probe_(parent_path))) {
        return common::fail(shown + " is reached through a link in " + parent +
                            ", a folder the sandboxed command may write");
      }
    }
    return std::optional<std::string>(std::move(path));
  }

 private:
  std::vector<OwnPlace> own_;
  std::vector<std::string> spellings_;
  FileSystem& fs_;
  const NewEntryProbe& probe_;
};

// Puts the paths of one root into the sets of the launch, each only when it exists.
class RootScanner {
 public:
  RootScanner(AllowSets& sets, FileSystem& fs, GitProtector& git, const NewEntryProbe& probe)
      : sets_(sets), fs_(fs), git_(git), probe_(probe) {}

  void scan(const std::string& root) {
    sets_.git_folders.roots.push_back(root);
    protect_if_plain_directory(join_path(root, ".vscode"));
    scan_tovel(join_path(root, ".tovel"));
    if (looks_like_git_folder(root, fs_)) {
      // A bare repository or a ".git" folder given as the workspace: its hooks run for whoever uses it.
      std::optional<std::string> work_tree;
      if (names_equal(last_name(root), ".git")) work_tree = parent_path(root);
      git_.protect_git_dir(root, {.work_tree = work_tree, .dot_git_of_root = work_tree.has_value()});
    }
    protect_repository(root, /*is_root=*/true);

    protect_declared_submodules(root);

    ScanBudget budget;
    ScanFindings found = find_protected_files(root, budget, fs_);
    for (std::string& path : found.files) {
      if (names_equal(last_name(path), ".git")) {
        sets_.git_folders.add_known(path);
        protect_repository(parent_path(path), /*is_root=*/false);
      } else {
        protect(std::move(path));
      }
    }
    for (const std::string& dir : found.git_folders) {
      sets_.git_folders.add_known(dir);
      git_.protect_git_dir(dir, {.work_tree = parent_path(dir)});
    }
    for (const std::string& link : found.git_links) {
      sets_.git_folders.add_known(link);
      protect_repository(parent_path(link), /*is_root=*/false);
    }
    if (budget.ran_out) {
      // Looked up directly, so that no crowd of files can hide it.
      protect_if_plain_file(join_path(root, ".tovelignore"));
      sets_.warnings.push_back("Protected-file scan of " + root + " stopped at its limit (" +
                               std::to_string(kMaxEntriesPerFolder) + " entries a folder, " +
                               std::to_string(kMaxScanEntries) +
                               " in all); workspace files beyond them are not protected");
    }
  }

 private:
  void protect(std::string path) { add_existing_path(sets_.protected_paths, std::move(path), fs_); }

  void protect_if_plain_directory(std::string path) {
    if (is_plain_directory(path, fs_)) protect(std::move(path));
  }

  void protect_if_plain_file(std::string path) {
    if (is_plain_file(path, fs_)) protect(std::move(path));
  }

  void scan_tovel(const std::string& tovel) {
    if (!is_plain_directory(tovel, fs_)) return;
    // New entries (a settings file, hooks) would be read by the host as its own configuration.
    add_existing_path(sets_.sealed, tovel, fs_);
    (void)fs_.list_dir(tovel, [&](const DirEntry& entry) {
      if (entry.info.is_name_surrogate()) return true;
      auto path = join_listed_name(tovel, entry.name);
      if (!path) return true;
      // Only as folders: a file of that name may be a second link to a file anywhere on the volume.
      if (entry.name_is_unicode && is_writable_tovel_entry(entry.name) && entry.info.is_plain_directory()) {
        add_existing_path(sets_.writable, std::move(*path), fs_);
      } else {
        protect(std::move(*path));
      }
      return true;
    });
  }

  // The git metadata of a work tree: its ".git" folder, or the pointer file or link and where it leads.
  void protect_repository(const std::string& work_tree, bool is_root) {
    std::string dot_git = join_path(work_tree, ".git");
    if (!is_root) {
      // A submodule's declared path may pass through a link in the root and lead out of it.
      std::string real = canonical_form(work_tree, fs_);
      if (!may_protect(real, real, dot_git)) return;
    }
    auto info = fs_.metadata(dot_git, /*follow_links=*/false);
    if (!info) {
      // Made by the command, it would lead git run here to a folder and configuration of the command's choosing.
      sets_.git_folders.absent.push_back(std::move(dot_git));
      return;
    }
    sets_.git_folders.add_known(dot_git);
    if (info->is_plain_directory() && !is_root) {
      git_.protect_git_dir(dot_git, {.work_tree = work_tree});
      return;
    }
    GitLocation git = locate_git_dir(work_tree, fs_, &sets_.notes);
    if (info->is_plain_file()) {
      // The pointer file decides which folder git reads: rewritten, it leads git to a config the command made.
      protect(dot_git);
    } else if (git.link && git.pointer_file) {
      // No entry can be put on the link itself; the file it leads to is what git reads.
      std::string target = canonical_form(*git.pointer_file, fs_);
      if (may_protect(target, parent_path(target), dot_git)) protect(std::move(target));
    }
    for (const auto& dir : {git.git_dir, git.common_dir}) {
      if (!dir) continue;
      std::string canonical = canonical_form(*dir, fs_);
      if (!may_protect(canonical, canonical, dot_git)) continue;
      git_.protect_git_dir(
          *dir, {.work_tree = work_tree, .dot_git_of_root = is_root && !git.pointer_file && dir == git.git_dir});
    }
  }

  // Entries go only where the command could write without this launch: inside a writable root, or in a folder
  // whose access list already lets its SIDs make entries. Elsewhere they would change another repository's
  // access list for nothing, or fail where the user may not change it.
  bool may_protect(const std::string& path, const std::string& folder, const std::string& named_by) {
    if (git_.within_roots(path) || (probe_ && probe_(folder))) return true;
    sets_.notes.push_back("Not protecting " + path + ", where " + named_by +
                          " leads: it lies outside every writable path, where the sandboxed command cannot write");
    return false;
  }

  // Submodules as ".gitmodules" declares them: their ".git" is looked up where it must be, however crowded the
  // tree around it.
  void protect_declared_submodules(const std::string& root) {
    const std::string file = join_path(root, ".gitmodules");
    if (!is_plain_file(file, fs_)) return;
    auto text = fs_.read_file_head(file, kMaxGitmodulesBytes + 1);
    if (!text || text->size() > kMaxGitmodulesBytes) return;
    auto entries = common::git_config::parse(*text, file);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.section != "submodule" || e.key != "path" || !e.value || !stays_below(*e.value)) continue;
      if (common::find_control_character(*e.value) != std::string_view::npos) continue;
      protect_repository(normalize_path_lexically(join_path(root, *e.value)), /*is_root=*/false);
    }
  }

  AllowSets& sets_;
  FileSystem& fs_;
  GitProtector& git_;
  const NewEntryProbe& probe_;
};

// A path as standard error shows it: the names in it are the command's choice, and a terminal would act on
// control characters (C0, DEL, C1) in them.
std::string shown(std::string_view path) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const bool c1 = c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(path[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      out += kReplacement;
      if (c1) ++i;
    } else {
      out += path[i];
    }
  }
  return out;
}

// One ".git" or submodule git folder the command made: a link is removed, anything else named with what to
// look at.
void report_git_entry(const std::string& path, FileSystem& fs, std::ostream& err) {
  auto info = fs.metadata(path, /*follow_links=*/false);
  if (!info) return;
  if (info->is_name_surrogate()) {
    if (fs.remove_link(path)) {
      err << "sandbox: removed " << shown(path) << ", a link the sandboxed command made: git would follow it\n";
    } else {
      err << "sandbox: could not remove " << shown(path)
          << ", a link the sandboxed command made: git would follow it; remove it before using git here\n";
    }
  } else if (info->is_directory) {
    err << "sandbox: the sandboxed command made the git folder " << shown(path)
        << ", whose configuration git reads and whose hooks it runs; look at its config file and hooks folder "
           "before using git here\n";
  } else {
    err << "sandbox: the sandboxed command made " << shown(path)
        << ", which leads git to another git folder; look at it, and at the config file and hooks folder of the "
           "folder it names, before using git here\n";
  }
}

}  // namespace

common::Status ScanBudget::list(FileSystem& fs, const std::string& dir,
                                const std::function<bool(const DirEntry&)>& visit) {
  if (left == 0) {
    ran_out = true;
    return {};
  }
  unsigned seen = 0;
  return fs.list_dir(dir, [&](const DirEntry& entry) {
    if (seen == per_folder || left == 0) {
      ran_out = true;
      return false;
    }
    ++seen;
    --left;
    return visit(entry);
  });
}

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

ScanFindings find_protected_files(const std::string& root, ScanBudget& budget, FileSystem& fs) {
  ScanFindings found;
  struct Pending {
    std::string dir;
    unsigned depth;
  };
  std::deque<Pending> queue{{root, 0}};
  while (!queue.empty()) {
    Pending current = std::move(queue.front());
    queue.pop_front();
    (void)budget.list(fs, current.dir, [&](const DirEntry& entry) {
      if (!entry.name_is_unicode) return true;
      auto path = join_listed_name(current.dir, entry.name);
      if (!path) return true;
      if (names_equal(entry.name, ".git")) {
        // A submodule or nested repository: git run in the workspace reads its pointer file or its settings, and
        // follows a link there as it follows a pointer.
        if (entry.info.is_name_surrogate()) {
          found.git_links.push_back(std::move(*path));
        } else {
          (entry.info.is_directory ? found.git_folders : found.files).push_back(std::move(*path));
        }
      } else if (entry.info.is_name_surrogate()) {
        // Links may lead out of the workspace or round in circles.
        return true;
      } else if (entry.info.is_directory) {
        if (!names_equal(entry.name, "node_modules") && current.depth < budget.depth) {
          queue.push_back({std::move(*path), current.depth + 1});
        }
      } else if (name_ends_with(entry.name, ".code-workspace") || names_equal(entry.name, ".tovelignore")) {
        found.files.push_back(std::move(*path));
      }
      return true;
    });
  }
  return found;
}

void report_new_control_files(const std::vector<WatchedPath>& watched, FileSystem& fs, std::ostream& err) {
  for (const WatchedPath& w : watched) {
    if (!fs.metadata(w.path, /*follow_links=*/false)) continue;
    if (w.remove_when_made) {
      if (fs.remove_file(w.path)) {
        err << "sandbox: removed " << w.path << ", which the sandboxed command made: git would follow it\n";
        continue;
      }
      err << "sandbox: could not remove " << w.path << ", which the sandboxed command made: git would follow it\n";
      continue;
    }
    err << "sandbox: the sandboxed command made " << w.path
        << ", which git reads or runs; look at it before using git here\n";
  }
}

void report_new_git_folders(const GitFolderSnapshot& snapshot, FileSystem& fs, std::ostream& err) {
  GitFolderSnapshot reported;
  auto report = [&](const std::string& path) {
    if (snapshot.knows(path) || reported.knows(path)) return;
    reported.add_known(path);
    report_git_entry(path, fs, err);
  };
  // Looked up directly, so that no crowd of files can hide them.
  for (const std::string& dot_git : snapshot.absent) {
    if (fs.metadata(dot_git, /*follow_links=*/false)) report(dot_git);
  }
  bool ran_out = false;
  for (const std::string& root : snapshot.roots) {
    ScanBudget budget;
    ScanFindings found = find_protected_files(root, budget, fs);
    ran_out = ran_out || budget.ran_out;
    for (const std::string& path : found.files) {
      if (names_equal(last_name(path), ".git")) report(path);
    }
    for (const std::string& dir : found.git_folders) report(dir);
    for (const std::string& link : found.git_links) report(link);
  }
  ScanBudget walk;
  for (const std::string& git_dir : snapshot.git_dirs) {
    NewGitEntries found;
    find_new_submodule_entries(git_dir, snapshot, walk, fs, found);
    for (const std::string& dir : found.folders) report(dir);
    for (const std::string& link : found.links) report(link);
  }
  if (ran_out || walk.ran_out) {
    err << "sandbox: the search for git folders the sandboxed command made stopped at its limit ("
        << kMaxEntriesPerFolder << " entries a folder, " << kMaxScanEntries
        << " in all); one made beyond it is not named\n";
  }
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
  if (!info) return out;
  std::string entry = dot_git;  // what git reads: the ".git" itself, or what a link there leads to
  if (info->is_name_surrogate()) {
    out.link = dot_git;
    auto target = fs.canonicalize(dot_git);
    if (!target) return out;
    entry = shorten_verbatim_path(*target);
    info = fs.metadata(entry, /*follow_links=*/false);
    if (!info) return out;
  }
  if (info->is_directory) {
    out.git_dir = entry;
  } else {
    out.pointer_file = entry;
    auto pointer = read_pointer_text(entry, fs);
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
  auto common_text = read_pointer_text(commondir, fs);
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
  if (git.refused || git.link) return std::nullopt;
  return git.common_dir ? git.common_dir : git.git_dir;
}

common::Result<AllowSets> collect_allow_paths(const AllowPolicy& policy, const std::string& launch_dir,
                                              const ChildEnv& env, Host& host,
                                              const NewEntryProbe& command_may_add_entries) {
  AllowSets sets;
  if (!policy.workspace_readwrite) return sets;
  FileSystem& fs = host.fs;

  std::vector<Root> roots;
  auto add_root = [&](std::string given, const std::string& joined, bool scanned) -> common::Status {
    // Named without its text: the system would cut it at a NUL, and a terminal would act on the rest.
    if (auto reason = common::control_character_reason(given)) return common::fail("A writable path " + *reason);
    roots.push_back(Root{std::move(given), normalize_path_lexically(joined), {}, scanned});
    return {};
  };
  // The launch directory is its own root: a relative one names a place relative to the launcher's current
  // directory, not a second copy of itself below it, so nothing is put in front of it.
  if (auto added = add_root(launch_dir, launch_dir, true); !added) return common::fail(std::move(added.error()));
  for (const std::string& extra : policy.additional_readwrite_paths) {
    if (!is_absolute_path(extra) && !stays_below(extra)) {
      return common::fail("Writable path " + extra + " leaves the launch folder");
    }
    if (auto added = add_root(extra, under(launch_dir, extra), true); !added) {
      return common::fail(std::move(added.error()));
    }
  }
  if (!policy.disable_tmp_write) {
    for (const char* name : {"TEMP", "TMP"}) {
      std::optional<std::string> value;
      if (auto it = env.find(name); it != env.end()) {
        value = it->second;
      } else {
        value = host.env.get(name);
      }
      // Taken literally: neither joined under the launch folder nor canonicalised.
      if (value) {
        if (auto added = add_root(*value, *value, false); !added) return common::fail(std::move(added.error()));
      }
    }
  }

  // Each root is checked and granted in one step: a root missing at its check is not granted, even if it
  // appears before the grants are written.
  RootChecker checker(roots, host, command_may_add_entries);
  std::vector<std::string> granted;
  for (Root& root : roots) {
    auto path = checker.check(root);
    if (!path) return common::fail(std::move(path.error()));
    if (!*path) continue;
    root.path = std::move(**path);
    sets.writable.insert(root.path);
    granted.push_back(root.path);
  }

  // Git runs in the launch folder as the command starts it: a relative GIT_CONFIG_GLOBAL is read from there.
  const Root& launch = roots.front();
  GitUserConfig user = git_user_config(host, launch.path.empty() ? launch.resolved : launch.path);
  GitProtector git(sets, fs, granted, user.home, policy.block_git_writes);
  for (const std::string& file : user.files) git.protect_user_config(file);
  RootScanner scanner(sets, fs, git, command_may_add_entries);
  for (const Root& root : roots) {
    if (root.scanned && !root.path.empty()) scanner.scan(root.path);
  }
  for (const std::string& path : sets.protected_paths.paths()) {
    if (!git.within_roots(normalize_path_lexically(shorten_verbatim_path(path)))) sets.outside_roots.insert(path);
  }
  return sets;
}

}  // namespace sandbox
