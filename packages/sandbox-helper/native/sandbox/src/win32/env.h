// The sandboxed command's environment (ChildEnv) and the refusing ssh/scp shims put first on its PATH.
//
//   auto env = sandbox::build_child_env(sandbox::NetworkMode::Offline, std::nullopt);
//   if (!env) return common::fail(std::move(env.error()));
//   std::sort(names.begin(), names.end(), sandbox::env_name_less);   // order of the environment block
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "network/env.h"
#include "win32/host.h"

namespace sandbox {

// Exact, case-sensitive names: "PATH" and "Path" are two entries.
using ChildEnv = std::map<std::string, std::string>;

inline constexpr std::string_view kDenyBinDirName = ".sbx-denybin";
// "@echo off" and "exit /b 1" with CR LF: prints nothing and fails, whatever the command line asked for.
inline constexpr std::string_view kDenyShimContent = "@echo off\r\nexit /b 1\r\n";
inline constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";
inline constexpr std::string_view kDeadProxyUrl = "http://127.0.0.1:9";  // the discard port: nothing answers
inline constexpr std::string_view kRefusingSshCommand = "cmd /c exit 1";
inline constexpr std::string_view kPager = "more.com";

// The launcher's environment with the adjustments of `mode`; in the two restricted modes the shims are made
// and PATH and PATHEXT adjusted. Fails with "Proxy ports missing for network policy" when Proxied comes without
// ports, or with the error of ensure_deny_bin.
common::Result<ChildEnv> build_child_env(NetworkMode mode, const std::optional<ProxyPorts>& ports,
                                         Host& host = system_host());

// Each "name=value" entry split at the first "=" that is not the first character; others are skipped.
ChildEnv load_child_env(const std::vector<std::string>& entries);
void map_null_device_values(ChildEnv& env);
void apply_pager_defaults(ChildEnv& env);
void apply_offline_env(ChildEnv& env);
common::Status apply_proxy_env(ChildEnv& env, const std::optional<ProxyPorts>& ports);
common::Status apply_deny_bin(ChildEnv& env, Host& host);

// Makes <profile>\.sbx-denybin with ssh/scp .bat/.cmd shims (an existing entry of that name is left alone) and
// returns the directory. Fails with "no home dir" or the file system's error.
common::Result<std::string> ensure_deny_bin(Host& host);
// Deletes curl/wget shims that older launches left in the directory.
void remove_curl_wget_shims(const std::string& deny_bin, Host& host);

// Gives the command a temp folder of its own: "tovel-sandbox-<capability SID>" in the user's temp folder (TEMP,
// else TMP, of the environment), made when missing and set as TEMP and TMP. The user's shared temp folder
// holds files that other programs run later; only the private one is opened for writing. Without a temp
// folder in the environment nothing changes. Fails when the folder cannot be made or is not a plain folder.
common::Status apply_private_temp(ChildEnv& env, std::string_view cap_sid, Host& host);
inline constexpr std::string_view kPrivateTempPrefix = "tovel-sandbox-";

// Puts `dir` first on PATH unless the first entry already is `dir` in another ASCII letter case.
void prepend_to_path(ChildEnv& env, std::string_view dir, Environment& process_env);
// Moves the first .BAT and the first .CMD entry (any ASCII letter case) to the front of PATHEXT, drops their
// duplicates and the empty entries.
void ensure_pathext(ChildEnv& env, Environment& process_env);

// The order of the environment block: by full Unicode lowercase, then by the names themselves, as UTF-8 bytes.
bool env_name_less(std::string_view a, std::string_view b);

}  // namespace sandbox
