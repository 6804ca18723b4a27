// The launcher's side of the proxy child: starts this program again with --run-proxy, reads its one
// handshake line ("OK <http> <socks>" or "ERR <message>") within 5 seconds, and owns the running child.
//
//   auto child = network::start_proxy_child(policy_json);           // or start_proxy_child_from_policy_file
//   if (!child) std::cerr << "Error: Failed to start network proxy: " << child.error().message() << "\n";
//   else use(child->ports());                                        // the child ends with `child`
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "network/env.h"

namespace sandbox::network {

// How long the launcher waits for the handshake line, measured on a monotonic clock from just after the
// reader thread starts: long enough for a cold start of the child, short enough that a wedged child only
// delays the command a little.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{5000};

// Present with any value (even empty): the child's standard error is the launcher's; absent: discarded.
inline constexpr std::string_view kProxyDebugVariable = "HALCYRA_SANDBOX_DEBUG";

// Set by the launcher in the child's environment only: the launcher's process id, so that the child can
// tie its life to the launcher's (see bind_to_launcher_lifetime).
inline constexpr std::string_view kLauncherPidVariable = "TOVEL_PROXY_LAUNCHER_PID";

// The handshake line as read, trimmed of Unicode white space at both ends, turned into ports or the error
// ("proxy startup failed: " followed by a port's parse error, the sanitised ERR message, or "proxy startup
// handshake failed").
common::Result<ProxyPorts> parse_proxy_handshake(std::string_view line);

class RunningChild;  // the system's side of it (proxy_child_system.h)

// A started child process. Dropping it ends the process (exit code 1) and releases its handles.
class ChildProcess {
 public:
  explicit ChildProcess(std::unique_ptr<RunningChild> running);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // Ends the process with exit code 1; a process that has exited already counts as ended. Idempotent.
  void terminate();
  std::uint32_t pid() const;

 private:
  std::unique_ptr<RunningChild> running_;
};

// The running proxy child and the ports it announced. Dropping it ends the child: a proxy nobody holds
// would keep filtering nothing, and keep its ports.
class ProxyChild {
 public:
  ProxyChild(ChildProcess process, ProxyPorts ports) : process_(std::move(process)), ports_(ports) {}

  const ProxyPorts& ports() const { return ports_; }
  std::uint32_t pid() const { return process_.pid(); }
  void terminate() { process_.terminate(); }

 private:
  ChildProcess process_;
  ProxyPorts ports_;
};

// This program with "--run-proxy" and "--policy-json" <json> (or "--policy" <path>).
common::Result<ProxyChild> start_proxy_child(std::string_view policy_json);
common::Result<ProxyChild> start_proxy_child_from_policy_file(const std::string& path);

// The general form: `program` with `args`; standard input the null device, standard output a pipe whose
// first line is the handshake, standard error the launcher's only under HALCYRA_SANDBOX_DEBUG. On every
// failure after the start the child is ended before the error is returned.
common::Result<ProxyChild> start_proxy_child_process(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds timeout = kHandshakeTimeout);

// The full path of the running executable ("proxy io error: ..." when the system cannot tell).
common::Result<std::string> current_executable_path();

// Called first thing in proxy mode. On Linux, when the launcher named itself in the environment, the child
// asks for SIGKILL when its parent dies and exits at once when the launcher is already gone, so the proxy
// never outlives the launcher even when the launcher is killed. On Windows the launcher's job object does
// this; nothing to do here.
void bind_to_launcher_lifetime();

}  // namespace sandbox::network
