// The command line of tovelsandbox: every option (the internal ones hidden from the help) and the command to
// run, which follows its first value or "--".
//
//   auto parsed = sandbox::parse_cli(args);                       // args without the program name
//   if (auto* exit = std::get_if<common::cli::Exit>(&parsed)) return common::cli::finish(*exit);
//   const sandbox::Cli& cli = std::get<sandbox::Cli>(parsed);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.h"  // common::cli

namespace sandbox {

// The parsed command line, one field per argument in the order of the definition and of the help.
struct Cli {
  std::optional<std::string> sandbox_policy_cwd;
  std::optional<std::string> sandbox_policy;
  std::optional<std::string> policy_path;
  std::optional<std::string> policy_json;
  // No command line makes it false: the launcher always falls back to a blocked network.
  bool policy_strict = true;
  bool run_proxy = false;
  bool run_socket_forwarder = false;
  std::optional<std::string> forwarder_socket;
  std::optional<std::uint16_t> forwarder_http_port;
  std::optional<std::uint16_t> forwarder_socks_port;
  std::vector<std::string> command;
  bool preflight_only = false;

  // The command definition: name, about text and the twelve arguments.
  static common::cli::Command definition();
};

// Help (exit 0) and usage errors (exit 2) come back as the parser's Exit.
std::variant<Cli, common::cli::Exit> parse_cli(std::span<const std::string> args);

}  // namespace sandbox
