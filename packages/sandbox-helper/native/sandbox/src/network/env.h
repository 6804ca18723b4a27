// How the sandboxed command reaches the network, and the variables that point it at the proxy child.
//
//   auto updates = sandbox::proxy_env_updates(sandbox::ProxyPorts{8080, 1080}, previous_no_proxy);
//   for (const auto& [name, value] : updates) child_env[name] = value;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

// Chosen by main, applied by the launcher to the command's environment. The values are those passed to the
// launch as one byte.
enum class NetworkMode : std::uint8_t {
  Direct = 0,   // no network variables
  Offline = 1,  // dead proxy and offline switches
  Proxied = 2,  // pointed at the proxy child's ports
};

// The loopback ports that the proxy child announced; socks_port is 0 when it announced no SOCKS5 port.
struct ProxyPorts {
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
};

using EnvUpdate = std::pair<std::string, std::string>;

inline constexpr std::string_view kEnvRestoreVariable = "__TOVEL_SANDBOX_ENV_RESTORE";

// The loopback names, plus every non-empty trimmed piece of the previous NO_PROXY, once each, sorted by
// bytes and joined with ",".
std::string merge_no_proxy(const std::optional<std::string>& previous_no_proxy);

// A shell text that sets the updates again: "builtin export NAME='value'" joined with "; ", with each "'" of
// a value written as '\''.
std::string env_restore_script(const std::vector<EnvUpdate>& updates);

// The proxy variables in the order they are set, ending with __TOVEL_SANDBOX_ENV_RESTORE over the others.
std::vector<EnvUpdate> proxy_env_updates(const ProxyPorts& ports, const std::optional<std::string>& previous_no_proxy);

}  // namespace sandbox
