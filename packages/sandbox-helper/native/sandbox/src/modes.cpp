/*
 * run_main parses the arguments, writes any parser Exit to stdout or stderr as the Exit directs,
 * and otherwise runs exactly one mode. The mode is proxy when --run-proxy is set, the socket
 * forwarder when only --run-socket-forwarder is set, and sandbox mode otherwise. Every outside
 * effect goes through MainSeams: the two streams, the proxy service, the environment and the
 * launch function. Sandbox mode checks its arguments, picks a network mode from the sandbox policy
 * and any network policy, may start a proxy child whose lifetime ProxyChildGuard ties to the
 * function, and returns the launched command's code.
 */
#include "modes.h"

#include <ostream>

#include "command_line.h"
#include "network/logging.h"
#include "unicode.h"

namespace sandbox {
namespace {

// Flushing after every line lets a reader on the other end of a pipe see each message at once.
void line(std::ostream& stream, std::string_view text) { stream << text << '\n' << std::flush; }

// "--{option} holds a control character (U+0009)" when the path argument holds one. Windows stops reading a
// path at NUL and no file name holds the others, so such a path is never the one the caller meant.
std::optional<std::string> refused_path(std::string_view option, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto reason = common::control_character_reason(*value);
  if (!reason) return std::nullopt;
  return "--" + std::string(option) + " " + *reason;
}

int run_proxy_mode(const Cli& cli, MainSeams& seams) {
  // When both are given, the inline JSON is used.
  if (!cli.policy_json && !cli.policy_path) {
    // The waiting launcher reads this line as the failed handshake, so it goes out before anything else.
    line(seams.out, "ERR missing_policy");
    line(seams.err, "Error: --policy or --policy-json is required in proxy mode");
    return 1;
  }
  if (auto refused = refused_path("policy", cli.policy_path)) {
    // Only the stdout line is passed through sanitize_label; stderr keeps the full text.
    line(seams.out, "ERR " + network::sanitize_label(*refused));
    line(seams.err, "Error: " + *refused);
    return 1;
  }
  // Both calls serve until the proxy stops, so a successful return is the end of proxy mode and
  // exits 0.
  const common::Status served = cli.policy_json ? seams.proxy.run_from_policy_json(*cli.policy_json)
                                                : seams.proxy.run_from_policy_file(*cli.policy_path);
  if (served) return 0;
  const std::string& text = served.error().message();
  line(seams.out, "ERR " + network::sanitize_label(text));
  line(seams.err, "Error: Failed to start proxy: " + text);
  return 1;
}

int run_socket_forwarder_mode(const Cli& cli, MainSeams& seams) {
  // The required options are checked first, so a missing one gets its own message; when both are
  // present, the mode still ends with exit 1 and the unsupported message.
  if (!cli.forwarder_socket) {
    line(seams.err, "Error: --forwarder-socket is required in socket forwarder mode");
    return 1;
  }
  if (!cli.forwarder_http_port) {
    line(seams.err, "Error: --forwarder-http-port is required in socket forwarder mode");
    return 1;
  }
  line(seams.err, "Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms");
  return 1;
}

// Ends the proxy child, when one runs, on every way out of sandbox mode.
class ProxyChildGuard {
 public:
  // The destructor ends the child on every early return after it has been started.
  ~ProxyChildGuard() { end(); }
  void hold(std::unique_ptr<ProxyChildHandle> child) { child_ = std::move(child); }
  // Resetting after terminate makes a second call, or the destructor after an explicit end, do
  // nothing.
  void end() {
    if (child_) child_->terminate();
    child_.reset();
  }

 private:
  std::unique_ptr<ProxyChildHandle> child_;
};

int run_sandbox_mode(const Cli& cli, MainSeams& seams) {
  // The checks run in this order, and only the first failure is reported.
  if (cli.command.empty()) {
    line(seams.err, "Error: No command specified to execute");
    return 1;
  }
  if (!cli.sandbox_policy_cwd) {
    line(seams.err, "Error: --sandbox-policy-cwd is required");
    return 1;
  }
  if (!cli.sandbox_policy) {
    line(seams.err, "Error: --sandbox-policy is required");
    return 1;
  }
  for (auto refused :
       {refused_path("sandbox-policy-cwd", cli.sandbox_policy_cwd), refused_path("policy", cli.policy_path)}) {
    if (refused) {
      line(seams.err, "Error: " + *refused);
      return 1;
    }
  }
  auto policy = SandboxPolicy::from_json(*cli.sandbox_policy);
  if (!policy) {
    line(seams.err, "Error: Failed to parse sandbox policy: " + policy.error().message());
    return 1;
  }

  // A policy for which is_insecure_none holds counts as allowing the network even when
  // network_access is false.
  const bool network_allowed = policy->is_insecure_none() || policy->network_access();
  const bool network_policy_given = cli.policy_json || cli.policy_path;
  NetworkMode mode = network_allowed ? NetworkMode::Direct : NetworkMode::Offline;
  std::optional<ProxyPorts> ports;
  ProxyChildGuard proxy_child;
  // A preflight never starts a proxy. Without network access a given network policy is ignored and
  // the mode stays Offline.
  if (network_allowed && network_policy_given && !cli.preflight_only) {
    // When both are given the inline text wins, as in proxy mode.
    auto started = cli.policy_json ? seams.proxy.start_child(*cli.policy_json)
                                   : seams.proxy.start_child_from_policy_file(*cli.policy_path);
    if (started) {
      ports = (*started)->ports();
      mode = NetworkMode::Proxied;
      proxy_child.hold(std::move(*started));
    } else {
      line(seams.err, "Error: Failed to start network proxy: " + started.error().message());
      line(seams.err, "sandbox: policy strict enabled; network access disabled");
      mode = NetworkMode::Offline;
    }
  }
  if (!network_allowed && network_policy_given) {
    line(seams.err, "sandbox: network policy provided but network_access is false");
  }

  // Any value of the switch counts, even an empty one. Because this check comes after the proxy
  // start, a proxy child may already be running, and it is ended before exit 2, the code that
  // --preflight-only documents for an unsupported system.
  if (!seams.launch_supported || !seams.env.present(std::string(kExperimentalSwitch))) {
    proxy_child.end();
    line(seams.err, "Tovel Sandbox is unsupported");
    return 2;
  }
  if (mode == NetworkMode::Proxied) {
    line(seams.err, "sandbox: warning - direct egress blocking is best-effort on Windows");
  }
  // LaunchRequest holds references to the policy and cwd, which live only until this function
  // returns.
  auto code = seams.launch(LaunchRequest{.policy = *policy,
                                         .cwd = *cli.sandbox_policy_cwd,
                                         .command = cli.command,
                                         .preflight = cli.preflight_only,
                                         .network_mode = mode,
                                         .proxy_ports = ports});
  // The proxy child is ended as soon as the command finishes, before any launch error is reported.
  proxy_child.end();
  if (!code) {
    line(seams.err, "Error: Failed to apply sandbox: " + code.error().message());
    return 1;
  }
  // The command's exit code is passed on unchanged.
  return *code;
}

}  // namespace

int run_main(std::span<const std::string> args, MainSeams& seams) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<common::cli::Exit>(&parsed)) {
    (exit->to_stdout ? seams.out : seams.err) << exit->text << std::flush;
    return exit->code;
  }
  const Cli& cli = std::get<Cli>(parsed);
  if (cli.run_proxy) return run_proxy_mode(cli, seams);
  if (cli.run_socket_forwarder) return run_socket_forwarder_mode(cli, seams);
  return run_sandbox_mode(cli, seams);
}

}  // namespace sandbox
