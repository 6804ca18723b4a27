// The configuration git reads beside a repository's own, for every repository of the user: the global files
// (the user's) and the system files, found from the launcher's own environment as Git for Windows finds them,
// and the home folder from which git expands "~/".
//
//   sandbox::GitUserConfig user = sandbox::git_user_config(host, "C:\\w");
//   for (const std::string& file : user.files) git.protect_user_config(file);   // git_protect.h
//   if (user.home) ...                                                         // a root holding it is refused
//
// Written here rather than asked of git: the launcher must not start a program the workspace may have
// planted (a git.exe, a git wrapper) with its own rights, and git's answer would depend on the folder it ran in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win32/host.h"

namespace sandbox {

struct GitUserConfig {
  // HOME as Git for Windows sets it when it starts: HOME when set, else HOMEDRIVE and HOMEPATH when that folder
  // exists, else the profile folder. None when HOME is set but empty or relative: git would then read it from
  // wherever it runs, which the launcher cannot know.
  std::optional<std::string> home;
  // XDG_CONFIG_HOME when it is set to an absolute path.
  std::optional<std::string> xdg_config_home;
  // The files git reads before the repository's configuration, in its order: the system files, then the global
  // ones. Whether they exist is not looked at: one made later is read all the same.
  std::vector<std::string> files;
};

// The folders only, without looking for git on PATH: what the check of the writable roots needs.
GitUserConfig git_home_folders(Host& host);

// `launch_dir` stands in for the folder git runs in, for a relative GIT_CONFIG_GLOBAL or GIT_CONFIG_SYSTEM.
GitUserConfig git_user_config(Host& host, const std::string& launch_dir);

}  // namespace sandbox
