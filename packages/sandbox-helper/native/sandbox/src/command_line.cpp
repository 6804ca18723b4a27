/*
 * Declares the helper's command line for the shared common::cli parser and turns the parser's
 * matches into a Cli value. parse_cli runs the parser on definition(); an Exit for help or a usage
 * error is handed back unchanged, and otherwise each Cli field is read by its option's long name.
 * The two port options are checked by check_port while the parser runs, so port_value can convert
 * them again without handling errors. Both helpers strip the sign through without_plus, so they
 * always agree on which text is the number.
 */
#include "command_line.h"

#include <charconv>

namespace sandbox {
namespace {

constexpr std::string_view kProgramName = "tovelsandbox";

// Decimal numbers of 0..65535; a leading "+" is allowed, as in any decimal command-line number.
std::string_view without_plus(std::string_view value) {
  // The size check keeps a lone "+" as it is, so from_chars then sees '+' and reports
  // invalid_argument; "+8080" becomes "8080".
  return value.size() > 1 && value[0] == '+' ? value.substr(1) : value;
}

std::optional<std::string> check_port(std::string_view value) {
  value = without_plus(value);
  std::uint16_t port = 0;
  const char* end = value.data() + value.size();
  // With a uint16_t target, "65536" gives result_out_of_range, "-1" gives invalid_argument because
  // an unsigned parse takes no minus sign, and "80x" stops at 'x', leaving ptr short of end.
  auto [ptr, ec] = std::from_chars(value.data(), end, port);
  // An empty value gets the same invalid-digit message as a non-digit.
  if (value.empty() || ec == std::errc::invalid_argument) return std::string("invalid digit found in string");
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ptr != end) return std::string("invalid digit found in string");
  return std::nullopt;
}

std::optional<std::uint16_t> port_value(const common::cli::Matches& m, std::string_view name) {
  // An absent option stays nullopt; a present value has already passed check_port, so the result
  // of from_chars is not examined.
  auto text = m.value(name);
  if (!text) return std::nullopt;
  const std::string_view digits = without_plus(*text);
  std::uint16_t port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);  // checked while parsing
  return port;
}

}  // namespace

common::cli::Command Cli::definition() {
  using common::cli::Option;
  using common::cli::ValueKind;
  // Options without a value_name are flags read with m.flag; options marked hidden stay out of the
  // help but are still parsed.
  return common::cli::Command{
      .name = std::string(kProgramName),
      .about = "Sandboxing helper for Halcyra shell-exec",
      .options =
          {
              Option{.long_name = "sandbox-policy-cwd", .value_name = "SANDBOX_POLICY_CWD",
                     .help = "Working directory for sandbox policy resolution", .kind = ValueKind::kOsPath},
              Option{.long_name = "sandbox-policy", .value_name = "SANDBOX_POLICY",
                     .help = "Sandbox policy as JSON string"},
              Option{.long_name = "policy", .value_name = "POLICY_PATH",
                     .help = "Path to network policy JSON file (use --policy-json for inline JSON instead)",
                     .kind = ValueKind::kOsPath},
              Option{.long_name = "policy-json", .value_name = "POLICY_JSON",
                     .help = "Network policy as inline JSON string (preferred over --policy for security)"},
              Option{.long_name = "policy-strict", .help = "Fail closed if policy is missing/invalid (default: true)"},
              Option{.long_name = "run-proxy", .help = "Run in proxy-only mode (internal)", .hidden = true},
              Option{.long_name = "run-socket-forwarder",
                     .help = "Run as socket forwarder (internal, runs inside sandbox)", .hidden = true},
              Option{.long_name = "forwarder-socket", .value_name = "FORWARDER_SOCKET",
                     .help = "UNIX socket path to forward to (for socket forwarder mode)",
                     .kind = ValueKind::kOsPath, .hidden = true},
              Option{.long_name = "forwarder-http-port", .value_name = "FORWARDER_HTTP_PORT",
                     .help = "HTTP port to listen on inside sandbox (for socket forwarder mode)",
                     .check = check_port, .hidden = true},
              Option{.long_name = "forwarder-socks-port", .value_name = "FORWARDER_SOCKS_PORT",
                     .help = "SOCKS port to listen on inside sandbox (for socket forwarder mode)",
                     .check = check_port, .hidden = true},
              Option{.long_name = "preflight-only",
                     .help = "Only perform sandbox preflight (no exec); exits 0 on success, 2 if unsupported"},
          },
      .positional = common::cli::Positional{.value_name = "COMMAND",
                                            .help = "Command to execute under sandbox (everything after --)"},
  };
}

std::variant<Cli, common::cli::Exit> parse_cli(std::span<const std::string> args) {
  auto outcome = common::cli::parse(Cli::definition(), args);
  // The Exit is moved out because outcome is a local that is about to go away.
  if (auto* exit = std::get_if<common::cli::Exit>(&outcome)) return std::move(*exit);
  const auto& m = std::get<common::cli::Matches>(outcome);
  Cli cli;
  cli.sandbox_policy_cwd = m.value("sandbox-policy-cwd");
  cli.sandbox_policy = m.value("sandbox-policy");
  cli.policy_path = m.value("policy");
  cli.policy_json = m.value("policy-json");
  cli.run_proxy = m.flag("run-proxy");
  cli.run_socket_forwarder = m.flag("run-socket-forwarder");
  cli.forwarder_socket = m.value("forwarder-socket");
  cli.forwarder_http_port = port_value(m, "forwarder-http-port");
  cli.forwarder_socks_port = port_value(m, "forwarder-socks-port");
  // All positional values become the command, in order.
  cli.command = m.positionals;
  cli.preflight_only = m.flag("preflight-only");
  return cli;
}

}  // namespace sandbox
