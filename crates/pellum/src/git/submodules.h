// The submodules of a repository as the index build opens them: the declarations of ".gitmodules" (read with
// Git's configuration reader), the paths among them that may choose a directory, the gitlink of each in
// HEAD's tree, and the directory itself.
//
//   auto submodules = git::submodule_list(repo, worktree);     // declared, safe, and a gitlink in HEAD
//   for (const auto& submodule : *submodules)
//     if (auto dir = git::submodule_dir(worktree, submodule.path)) open(*dir), walk(submodule.gitlink);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "git/repository.h"

namespace pellum::git {

// A submodule as ".gitmodules" declares it.
struct SubmoduleDeclaration {
  std::string name;
  std::optional<std::string> path;  // nothing when the section has no "path" key
};

// The submodules a ".gitmodules" text declares, as Git reads them: each name of a "submodule" section once, in
// the order of its first key (a section without keys declares nothing); the last "path" given for a name wins.
common::Result<std::vector<SubmoduleDeclaration>> parse_gitmodules(std::string_view text);

// The file-name rules a submodule path is read by: those of the system the program runs on.
enum class PathSystem { kPosix, kWindows };

// A submodule path from ".gitmodules" chooses a directory to open: only a relative path that stays inside the
// worktree is accepted. Its separator is '/' alone, as Git writes it. Under kPosix a backslash or a colon is a
// character of a name, as Git on Linux checks it out. Under kWindows a path holding either is refused, as Git
// for Windows refuses it: a backslash would be taken as a separator and open some other directory, and a colon
// makes a drive ("C:" at the start, or "x/C:y" joined onto the worktree) or names a stream of a file.
bool is_safe_submodule_path(std::string_view path, PathSystem system);

// A submodule the build indexes: a declared path that is safe to open, and the commit HEAD's tree records there.
struct SubmoduleEntry {
  std::string path;
  Oid gitlink;
};

// The submodules of the repository's ".gitmodules" (see Repository::read_gitmodules) whose path is valid UTF-8,
// safe under the rules of this system (is_safe_submodule_path) and a gitlink in HEAD's tree, each path once, in
// the order declared. An empty list when there is no ".gitmodules"; an error when it cannot be read or parsed.
common::Result<std::vector<SubmoduleEntry>> submodule_list(const Repository& repo,
                                                           const std::filesystem::path& worktree);

// The submodule's directory: the worktree as the system gave it, joined with the names of the declared path.
// Nothing when a name on the way is a link, no directory, or cannot be looked at: Git refuses to follow a link
// there, which may lead out of the worktree, and so does the build, looking at each name without following it.
std::optional<std::filesystem::path> submodule_dir(const std::filesystem::path& worktree, std::string_view relative);

}  // namespace pellum::git
