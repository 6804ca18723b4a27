// The launch sequence: refuse elevation, prepare the state directory and the child environment, log the
// command, build the write-restricted token, open the allow sets to the capability SID, and run the command in
// its job object (or stop there for a preflight).
//
//   auto code = sandbox::launch_sandboxed(policy, "C:\\w", {"cmd", "/c", "exit 3"}, /*preflight=*/false,
//                                         sandbox::NetworkMode::Offline, std::nullopt);
//   if (!code) print("Error: Failed to apply sandbox: " + code.error().message());   // else *code == 3
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "network/env.h"
#include "sandbox_policy.h"
#include "win32/allow.h"
#include "win32/host.h"

namespace sandbox {

inline constexpr std::string_view kStateDirName = ".tovel-sandbox";
inline constexpr std::string_view kElevatedRefusal =
    "Sandbox cannot run from an elevated administrator process. Please run Tovel without administrator privileges.";
inline constexpr std::string_view kInsecureNoneRefusal = "InsecureNone is not supported for sandboxing";

// What the allow sets read of the policy: only a writable workspace opens paths.
AllowPolicy allow_policy_of(const SandboxPolicy& policy);

// "exit code {code}" as a signed decimal: the detail of the outcome line of a command that failed.
std::string exit_code_detail(std::int32_t code);

#ifdef _WIN32
// The command's exit status with all 32 bits (0 after a preflight, which starts nothing), or the launch's
// error. Writes nothing to the standard streams but DEBUG lines. The profile folder, the environment and the
// files of the state and shim directories are reached through `host`.
common::Result<std::int32_t> launch_sandboxed(const SandboxPolicy& policy, const std::string& cwd,
                                              std::span<const std::string> command, bool preflight,
                                              NetworkMode network_mode,
                                              const std::optional<ProxyPorts>& proxy_ports,
                                              Host& host = system_host());
#endif

}  // namespace sandbox
