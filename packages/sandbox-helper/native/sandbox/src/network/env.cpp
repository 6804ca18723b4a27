/*
 * Builds the variable updates that point the sandboxed command at the proxy child's loopback
 * ports. proxy_env_updates collects every proxy name and a merged NO_PROXY list, then appends a
 * shell text, made by env_restore_script, that exports them again.
 */
#include "network/env.h"

#include <algorithm>
#include <set>

#include "unicode.h"
#include "utf8.h"

namespace sandbox {

std::string merge_no_proxy(const std::optional<std::string>& previous_no_proxy) {
  // The loopback names are always present, and the set drops any piece that repeats them or
  // another piece.
  std::set<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  if (previous_no_proxy) {
    std::string_view rest = *previous_no_proxy;
    for (;;) {
      size_t comma = rest.find(',');
      // The last piece has no comma: find gives npos, and substr(0, npos) takes the rest. For "
      // a.com, ,b.com" the pieces are "a.com", an empty piece that is skipped, and "b.com".
      std::string_view piece = common::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) hosts.emplace(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // std::set<std::string> orders by unsigned bytes, which is the order asked for.
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out.push_back(',');
    out += h;
  }
  return out;
}

std::string env_restore_script(const std::vector<EnvUpdate>& updates) {
  std::string out;
  for (const auto& [name, value] : updates) {
    if (!out.empty()) out += "; ";
    out += "builtin export " + name + "='";
    for (char c : value) {
      // Inside single quotes no character can be escaped, so a quote closes the string, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'.
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

std::vector<EnvUpdate> proxy_env_updates(const ProxyPorts& ports, const std::optional<std::string>& previous_no_proxy) {
  const std::string http = "http://127.0.0.1:" + std::to_string(ports.http_port);
  std::vector<EnvUpdate> updates;
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"}) {
    updates.emplace_back(name, http);
  }
  // A zero port means no SOCKS5 port was announced, so no SOCKS variables are set.
  if (ports.socks_port != 0) {
    const std::string socks = "socks5://127.0.0.1:" + std::to_string(ports.socks_port);
    for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
      updates.emplace_back(name, socks);
    }
  }
  // Tools that only know ALL_PROXY speak HTTP to it, so it names the HTTP port even when SOCKS5 is offered.
  updates.emplace_back("ALL_PROXY", http);
  updates.emplace_back("all_proxy", http);
  const std::string no_proxy = merge_no_proxy(previous_no_proxy);
  updates.emplace_back("NO_PROXY", no_proxy);
  updates.emplace_back("no_proxy", no_proxy);
  // Built before its own entry is added, so the script exports every other update but not itself.
  std::string restore = env_restore_script(updates);
  updates.emplace_back(std::string(kEnvRestoreVariable), std::move(restore));
  return updates;
}

}  // namespace sandbox
