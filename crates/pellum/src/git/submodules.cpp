#include "git/submodules.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "git_config.h"
#include "os_file.h"
#include "os_path.h"
#include "utf8.h"

namespace pellum::git {
namespace {

// Submodule paths name directories of this system.
#ifdef _WIN32
constexpr PathSystem kHostPathSystem = PathSystem::kWindows;
#else
constexpr PathSystem kHostPathSystem = PathSystem::kPosix;
#endif

}  // namespace

common::Result<std::vector<SubmoduleDeclaration>> parse_gitmodules(std::string_view text) {
  auto entries = common::git_config::parse(text, ".gitmodules");
  if (!entries) return common::fail(std::move(entries.error()));
  std::vector<SubmoduleDeclaration> out;
  std::unordered_map<std::string, std::size_t> index;  // a name's place in `out`
  for (auto& entry : *entries) {
    if (entry.section != "submodule" || !entry.subsection || entry.subsection->empty()) continue;
    auto [known, added] = index.try_emplace(*entry.subsection, out.size());
    if (added) out.push_back({*entry.subsection, std::nullopt});
    // A bare "path" reads as empty, a path no submodule lives at.
    if (entry.key == "path") out[known->second].path = std::move(entry.value).value_or("");
  }
  return out;
}

bool is_safe_submodule_path(std::string_view path, PathSystem system) {
  if (path.empty() || path[0] == '/') return false;
  // The system would end the path at a NUL, and open a directory other than the one declared.
  if (path.find('\0') != std::string_view::npos) return false;
  if (system == PathSystem::kWindows && path.find_first_of("\\:") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

common::Result<std::vector<SubmoduleEntry>> submodule_list(const Repository& repo,
                                                           const std::filesystem::path& worktree) {
  auto text = repo.read_gitmodules(worktree);
  if (!text) return common::fail(std::move(text.error()));
  if (!*text) return std::vector<SubmoduleEntry>{};
  auto declared = parse_gitmodules(**text);
  if (!declared) return common::fail(std::move(declared.error()));

  std::vector<SubmoduleEntry> out;
  std::set<std::string> paths;
  for (const auto& declaration : *declared) {
    if (!declaration.path || !common::is_valid_utf8(*declaration.path)) continue;
    // The path chooses a directory to open: keep it inside the worktree, and open each directory once.
    if (!is_safe_submodule_path(*declaration.path, kHostPathSystem) || paths.contains(*declaration.path)) continue;
    auto gitlink = repo.head_gitlink(*declaration.path);
    if (!gitlink || !*gitlink) continue;
    paths.insert(*declaration.path);
    out.push_back({*declaration.path, **gitlink});
  }
  return out;
}

std::optional<std::filesystem::path> submodule_dir(const std::filesystem::path& worktree, std::string_view relative) {
  std::filesystem::path dir = worktree;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (end > start) {
      const std::filesystem::path name = common::os_path(relative.substr(start, end - start));
      // A name the system reads as a root or a drive would replace the worktree rather than go below it.
      if (name.has_root_path()) return std::nullopt;
      dir /= name;
      const auto type = common::entry_type(dir);
      if (!type || *type != common::EntryType::kDirectory) return std::nullopt;
    }
    start = end + 1;
  }
  return dir;
}

}  // namespace pellum::git
