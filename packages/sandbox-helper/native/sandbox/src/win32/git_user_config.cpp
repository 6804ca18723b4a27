#include "win32/git_user_config.h"

#include <array>
#include <string_view>

#include "unicode.h"
#include "win32/path_rules.h"

namespace sandbox {
namespace {

// The folders of an MSYS2 prefix that Git for Windows installs its programs under.
constexpr std::array<std::string_view, 5> kPrefixFolders = {"mingw64", "mingw32", "ucrt64", "clang64", "clangarm64"};

// A folder named by a variable: git reads a relative one from wherever it runs, which is no place to protect.
std::optional<std::string> absolute_folder(std::optional<std::string> value) {
  if (!value || !is_absolute_path(*value)) return std::nullopt;
  return value;
}

// A file named by GIT_CONFIG_GLOBAL or GIT_CONFIG_SYSTEM: an absolute one as it is, a relative one from the
// folder git runs in. A path that depends on the current drive ("\x", "C:x", Git for Windows' own "/dev/null")
// names no place the launcher can know, and a network or device path none in a writable root.
std::optional<std::string> file_of(const std::string& value, const std::string& run_dir) {
  if (value.empty() || names_network_or_device(value)) return std::nullopt;
  if (is_absolute_path(value)) return value;
  if (is_path_separator(value[0]) || (value.size() >= 2 && value[1] == ':')) return std::nullopt;
  return join_path(run_dir, value);
}

// Git's reading of a boolean variable: "true", "yes", "on" or a number other than 0 (with an optional unit
// suffix). What git reads as false, and what it refuses to start with, leaves the system files read.
bool git_reads_as_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string text = common::to_lower_ascii(common::trim_white_space(*value));
  if (text == "true" || text == "yes" || text == "on") return true;
  std::string_view digits = text;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'm' || digits.back() == 'g')) {
    digits.remove_suffix(1);
  }
  if (digits.empty()) return false;
  bool nonzero = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

// The system file of the Git for Windows that a command started with the launcher's PATH runs: the first
// git.exe on PATH. Its "cmd\git.exe" and "bin\git.exe" start "mingw64\bin\git.exe", which reads
// "..\etc\gitconfig" from its prefix "mingw64": all three read "etc\gitconfig" in the installation folder.
// Another installation, run with another PATH, reads a file of its own that is not found here; an installation
// inside a writable root is at the command's mercy whole, its programs as much as this file.
std::optional<std::string> installed_system_file(Host& host) {
  auto path = host.env.get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    std::string entry;
    for (char c : rest.substr(0, end)) {
      if (c != '"') entry += c;  // quotes only group, as the system's search reads them
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // A relative entry depends on the folder a command runs in; a network one is not opened for a guess.
    if (!is_absolute_path(entry) || names_network_or_device(entry)) continue;
    std::string folder = normalize_path_lexically(entry);
    while (folder.size() > 3 && is_path_separator(folder.back())) folder.pop_back();
    auto exe = host.fs.metadata(join_path(folder, "git.exe"), /*follow_links=*/true);
    if (!exe || exe->is_directory) continue;
    std::string install = parent_path(folder);
    for (std::string_view prefix : kPrefixFolders) {
      if (names_equal(last_name(install), prefix)) {
        install = parent_path(install);
        break;
      }
    }
    return join_path(install, "etc\\gitconfig");
  }
  return std::nullopt;
}

}  // namespace

GitUserConfig git_home_folders(Host& host) {
  GitUserConfig out;
  if (host.env.present("HOME")) {
    out.home = absolute_folder(host.env.get("HOME"));
  } else {
    // A home share may be disconnected: Git for Windows takes it only when the folder is there.
    auto drive = host.env.get("HOMEDRIVE");
    auto path = host.env.get("HOMEPATH");
    if (drive && path && is_absolute_path(*drive + *path)) {
      auto info = host.fs.metadata(*drive + *path, /*follow_links=*/true);
      if (info && info->is_directory) out.home = *drive + *path;
    }
    if (!out.home) out.home = host.env.profile_folder();
  }
  out.xdg_config_home = absolute_folder(host.env.get("XDG_CONFIG_HOME"));
  return out;
}

GitUserConfig git_user_config(Host& host, const std::string& launch_dir) {
  GitUserConfig out = git_home_folders(host);
  Environment& env = host.env;

  // The system files first, as git reads them; GIT_CONFIG_NOSYSTEM leaves out Git for Windows' shared file in
  // ProgramData as well.
  if (!git_reads_as_true(env.get("GIT_CONFIG_NOSYSTEM"))) {
    if (auto data = absolute_folder(env.get("PROGRAMDATA"))) out.files.push_back(join_path(*data, "Git\\config"));
    auto system = env.get("GIT_CONFIG_SYSTEM");
    if (system && !system->empty()) {
      if (auto file = file_of(*system, launch_dir)) out.files.push_back(std::move(*file));
    } else if (auto installed = installed_system_file(host)) {
      out.files.push_back(std::move(*installed));
    }
  }

  auto global = env.get("GIT_CONFIG_GLOBAL");
  if (global && !global->empty()) {
    // In place of both the XDG file and ~/.gitconfig.
    if (auto file = file_of(*global, launch_dir)) out.files.push_back(std::move(*file));
    return out;
  }
  // An XDG_CONFIG_HOME that is set to a relative path turns the one in the home folder off all the same.
  auto xdg = env.get("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    if (out.xdg_config_home) out.files.push_back(join_path(*out.xdg_config_home, "git\\config"));
  } else if (out.home) {
    out.files.push_back(join_path(*out.home, ".config\\git\\config"));
  }
  if (out.home) out.files.push_back(join_path(*out.home, ".gitconfig"));
  return out;
}

}  // namespace sandbox
