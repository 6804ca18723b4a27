#include "win32/env.h"

#include <algorithm>
#include <vector>

#include "unicode.h"
#include "utf8.h"
#include "win32/path_rules.h"

namespace sandbox {
namespace {

void set_if_absent(ChildEnv& env, const std::string& name, std::string_view value) {
  env.try_emplace(name, value);
}

// The variable as Windows finds it: names compare without case, and of entries that differ only in case the
// first in the block counts, which is the first here too (the block sorts them by their bytes, as the map does).
ChildEnv::iterator find_variable(ChildEnv& env, std::string_view name) {
  return std::ranges::find_if(env, [&](const auto& entry) { return names_equal(entry.first, name); });
}

// Gives the variable one entry, under the name it already has ("Path" stays "Path"): a second entry in other
// letter case would reach the command beside it, and which one a program reads is its own choice.
void set_variable(ChildEnv& env, std::string_view name, std::string value) {
  auto found = find_variable(env, name);
  std::string kept = found == env.end() ? std::string(name) : found->first;
  std::erase_if(env, [&](const auto& entry) { return names_equal(entry.first, name); });
  env[kept] = std::move(value);
}

}  // namespace

ChildEnv load_child_env(const std::vector<std::string>& entries) {
  ChildEnv env;
  for (const std::string& entry : entries) {
    // Per-drive entries such as "=C:=C:\w" have a name that begins with "=".
    size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

void map_null_device_values(ChildEnv& env) {
  // Unix tools name the null device /dev/null; an MSYS-style escaped form shows up in some configurations.
  static constexpr std::string_view kUnixNull = "/dev/null";
  static constexpr std::string_view kEscapedNull = "\\\\\\\\dev\\\\\\\\null";
  for (auto& [name, value] : env) {
    std::string probe = common::to_lower_ascii(common::trim_white_space(value));
    if (probe == kUnixNull || probe == kEscapedNull) value = "NUL";
  }
}

void apply_pager_defaults(ChildEnv& env) {
  set_if_absent(env, "GIT_PAGER", kPager);
  set_if_absent(env, "PAGER", kPager);
  set_if_absent(env, "LESS", "");
}

void apply_offline_env(ChildEnv& env) {
  env["SBX_NONET_ACTIVE"] = "1";
  set_if_absent(env, "HTTP_PROXY", kDeadProxyUrl);
  set_if_absent(env, "HTTPS_PROXY", kDeadProxyUrl);
  set_if_absent(env, "ALL_PROXY", kDeadProxyUrl);
  set_if_absent(env, "NO_PROXY", "localhost,127.0.0.1,::1");
  set_if_absent(env, "PIP_NO_INDEX", "1");
  set_if_absent(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1");
  set_if_absent(env, "NPM_CONFIG_OFFLINE", "true");
  set_if_absent(env, "CARGO_NET_OFFLINE", "true");
  set_if_absent(env, "GIT_HTTP_PROXY", kDeadProxyUrl);
  set_if_absent(env, "GIT_HTTPS_PROXY", kDeadProxyUrl);
  set_if_absent(env, "GIT_SSH_COMMAND", kRefusingSshCommand);
  set_if_absent(env, "GIT_ALLOW_PROTOCOLS", "");
}

common::Status apply_proxy_env(ChildEnv& env, const std::optional<ProxyPorts>& ports) {
  if (!ports) return common::fail("Proxy ports missing for network policy");
  std::optional<std::string> previous;
  if (auto it = env.find("NO_PROXY"); it != env.end()) previous = it->second;
  for (auto& [name, value] : proxy_env_updates(*ports, previous)) env[name] = std::move(value);
  set_if_absent(env, "GIT_SSH_COMMAND", kRefusingSshCommand);
  set_if_absent(env, "GIT_ALLOW_PROTOCOLS", "http,https");
  return {};
}

common::Result<std::string> ensure_deny_bin(Host& host) {
  auto profile = host.env.profile_folder();
  if (!profile) return common::fail("no home dir");
  std::string dir = join_path(*profile, kDenyBinDirName);
  if (auto made = host.fs.create_dir_all(dir); !made) return common::fail(std::move(made.error()));
  for (const char* base : {"ssh", "scp"}) {
    for (const char* ext : {".bat", ".cmd"}) {
      std::string shim = join_path(dir, std::string(base) + ext);
      // Whatever stands there already (a user's own shim, even a directory) is theirs to keep.
      if (host.fs.metadata(shim, /*follow_links=*/true)) continue;
      if (auto written = host.fs.write_file(shim, kDenyShimContent); !written) {
        return common::fail(std::move(written.error()));
      }
    }
  }
  return dir;
}

void remove_curl_wget_shims(const std::string& deny_bin, Host& host) {
  for (const char* name : {"curl.bat", "curl.cmd", "wget.bat", "wget.cmd"}) {
    std::string shim = join_path(deny_bin, name);
    if (host.fs.metadata(shim, /*follow_links=*/false)) (void)host.fs.remove_file(shim);
  }
}

void prepend_to_path(ChildEnv& env, std::string_view dir, Environment& process_env) {
  std::string current;
  auto own = find_variable(env, "PATH");
  if (own != env.end()) {
    current = own->second;
  } else if (auto inherited = process_env.get("PATH")) {
    current = *inherited;
  }
  std::string_view first = std::string_view(current).substr(0, current.find(';'));
  if (common::equals_ascii_ignoring_case(first, dir)) {
    if (own != env.end()) set_variable(env, "PATH", std::move(current));
    return;
  }
  set_variable(env, "PATH", current.empty() ? std::string(dir) : std::string(dir) + ";" + current);
}

void ensure_pathext(ChildEnv& env, Environment& process_env) {
  std::string value;
  if (auto it = find_variable(env, "PATHEXT"); it != env.end()) {
    value = it->second;
  } else if (auto inherited = process_env.get("PATHEXT")) {
    value = *inherited;
  } else {
    value = kDefaultPathExt;
  }
  std::optional<std::string> bat, cmd;
  std::vector<std::string> rest;
  std::string_view remaining = value;
  for (;;) {
    size_t semi = remaining.find(';');
    std::string piece(remaining.substr(0, semi));
    if (!piece.empty()) {
      // The shims are batch files: the interpreter must try these extensions before .EXE finds a real ssh.
      if (common::equals_ascii_ignoring_case(piece, ".BAT")) {
        if (!bat) bat = piece;
      } else if (common::equals_ascii_ignoring_case(piece, ".CMD")) {
        if (!cmd) cmd = piece;
      } else {
        rest.push_back(piece);
      }
    }
    if (semi == std::string_view::npos) break;
    remaining.remove_prefix(semi + 1);
  }
  std::vector<std::string> ordered;
  if (bat) ordered.push_back(*bat);
  if (cmd) ordered.push_back(*cmd);
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  std::string joined;
  for (const auto& piece : ordered) {
    if (!joined.empty()) joined.push_back(';');
    joined += piece;
  }
  set_variable(env, "PATHEXT", std::move(joined));
}

common::Status apply_deny_bin(ChildEnv& env, Host& host) {
  auto dir = ensure_deny_bin(host);
  if (!dir) return common::fail(std::move(dir.error()));
  remove_curl_wget_shims(*dir, host);
  prepend_to_path(env, common::utf8_lossy(*dir), host.env);
  ensure_pathext(env, host.env);
  return {};
}

common::Status apply_private_temp(ChildEnv& env, std::string_view cap_sid, Host& host) {
  std::optional<std::string> user_temp;
  for (const char* name : {"TEMP", "TMP"}) {
    for (const auto& [key, value] : env) {
      if (!user_temp && names_equal(key, name) && !value.empty()) user_temp = value;
    }
  }
  if (!user_temp) user_temp = host.env.get("TEMP");
  if (!user_temp) user_temp = host.env.get("TMP");
  if (!user_temp || user_temp->empty()) return {};

  std::string dir = join_path(*user_temp, std::string(kPrivateTempPrefix) + std::string(cap_sid));
  if (auto made = host.fs.create_dir_all(dir); !made) return made;
  // A link put there earlier would carry the grant to wherever it leads.
  auto info = host.fs.metadata(dir, /*follow_links=*/false);
  if (!info || !info->is_plain_directory()) return common::fail("Temp folder " + dir + " is not a plain folder");
  std::erase_if(env, [](const auto& entry) {
    return names_equal(entry.first, "TEMP") || names_equal(entry.first, "TMP");
  });
  env["TEMP"] = dir;
  env["TMP"] = dir;
  return {};
}

common::Result<ChildEnv> build_child_env(NetworkMode mode, const std::optional<ProxyPorts>& ports, Host& host) {
  ChildEnv env = load_child_env(host.env.entries());
  map_null_device_values(env);
  apply_pager_defaults(env);
  switch (mode) {
    case NetworkMode::Direct:
      return env;
    case NetworkMode::Offline:
      apply_offline_env(env);
      break;
    case NetworkMode::Proxied:
      if (auto applied = apply_proxy_env(env, ports); !applied) return common::fail(std::move(applied.error()));
      break;
  }
  if (auto denied = apply_deny_bin(env, host); !denied) return common::fail(std::move(denied.error()));
  return env;
}

namespace {

// Each character lower-cased on its own: the block order must not depend on a character's neighbours, as
// the final-sigma rule of whole-string lower-casing would make it.
std::string lower_each_character(std::string_view name) {
  std::string out;
  for (size_t pos = 0; pos < name.size();) {
    common::Utf8Step step = common::decode_utf8(name, pos);
    out += common::to_lower_full(name.substr(pos, step.length));
    pos += step.length;
  }
  return out;
}

}  // namespace

bool env_name_less(std::string_view a, std::string_view b) {
  std::string la = lower_each_character(a);
  std::string lb = lower_each_character(b);
  if (la != lb) return la < lb;
  return a < b;
}

}  // namespace sandbox
