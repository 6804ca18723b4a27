// The program's entry as a testable function: the command line, the choice among proxy mode, socket-forwarder
// mode and sandbox mode, and every message and exit code. What it reaches outside itself comes in as seams.
//
//   sandbox::MainSeams seams{.launch = launch, .launch_supported = true, .proxy = proxy, .env = host.env,
//                            .out = std::cout, .err = std::cerr};
//   return sandbox::run_main(args, seams);                 // args without the program name
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "network/env.h"
#include "sandbox_policy.h"
#include "win32/host.h"

namespace sandbox {

inline constexpr std::string_view kExperimentalSwitch = "TOVEL_EXPERIMENTAL_SANDBOX_WIN32";

// What main hands to the launch sequence.
struct LaunchRequest {
  const SandboxPolicy& policy;
  const std::string& cwd;
  std::span<const std::string> command;
  bool preflight = false;
  NetworkMode network_mode = NetworkMode::Direct;
  std::optional<ProxyPorts> proxy_ports;  // exactly in NetworkMode::Proxied
};

// The command's exit code (all 32 bits; 0 after a preflight), or the launch's error.
using LaunchFn = std::function<common::Result<std::int32_t>(const LaunchRequest&)>;

// The running proxy child, owned by main from its start until main ends it.
class ProxyChildHandle {
 public:
  virtual ~ProxyChildHandle() = default;
  virtual ProxyPorts ports() const = 0;
  // Ends the child with exit code 1 and waits, for a bounded while, until it has gone, so that its ports are
  // closed on return; a child that is gone already is fine, and a refusal is ignored since the program is
  // about to exit.
  virtual void terminate() = 0;
};

// The proxy: served in this process (proxy mode), or started as a child copy of the program (sandbox mode).
// An error's message is the proxy error's display text.
class ProxyService {
 public:
  virtual ~ProxyService() = default;
  // Serve until the proxy stops.
  virtual common::Status run_from_policy_json(std::string_view json) = 0;
  virtual common::Status run_from_policy_file(const std::string& path) = 0;
  // Start the child and read its handshake. The network policy goes to the child unread.
  virtual common::Result<std::unique_ptr<ProxyChildHandle>> start_child(std::string_view json) = 0;
  virtual common::Result<std::unique_ptr<ProxyChildHandle>> start_child_from_policy_file(const std::string& path) = 0;
};

struct MainSeams {
  LaunchFn launch;
  // False where the launch sequence does not exist: sandbox mode then stops where the experimental switch is
  // tested, as if it were absent.
  bool launch_supported = true;
  ProxyService& proxy;
  // The process environment; only whether the experimental switch is present (any value) is asked.
  Environment& env;
  std::ostream& out;
  std::ostream& err;
};

// Runs one mode to its end and returns the process's exit code.
int run_main(std::span<const std::string> args, MainSeams& seams);

}  // namespace sandbox
