// The network policy document: which destinations the sandboxed command may reach, and where decisions
// are logged.
//
//   auto policy = network::parse_network_policy(R"({"allow":["*.example.com"],"default":"deny"})");
//   if (!policy) return fail(policy.error());        // "policy parse error (... at line 1 column 9)"
//   auto compiled = network::compile_network_policy(policy->deny, policy->allow, policy->default_action);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "network/matcher.h"

namespace sandbox::network {

struct LoggingConfig {
  std::optional<std::string> decision_log_path;
};

// The checked document, as the proxy start-up takes it.
struct ValidatedPolicy {
  std::vector<std::string> deny;   // normalised rule texts, in document order
  std::vector<std::string> allow;
  LoggingConfig logging;
  std::uint32_t version = 1;
  DefaultAction default_action = DefaultAction::Deny;
};

enum class PolicyLoadErrorKind : std::uint8_t { NotFound = 0, Unreadable = 1, Parse = 2, Validation = 3 };

// The error whose message is the load error's display text: "policy file not found ({d})", "policy file
// unreadable ({d})", "policy parse error ({d})" or "policy validation error ({d})".
common::Error policy_load_error(PolicyLoadErrorKind kind, std::string_view detail);

// Reads the policy (an object, or an array in member order), checks that nothing but white space follows,
// validates it and returns the rule texts as parsing normalised them. Parse errors carry the reader's
// position; validation errors do not. No other effect.
common::Result<ValidatedPolicy> parse_network_policy(std::string_view json);

// Parses every entry of one list; the first bad one fails with "{label} invalid: invalid pattern: ...".
common::Result<std::vector<ParsedPattern>> validate_rule_list(std::string_view label,
                                                              std::span<const std::string> entries);

}  // namespace sandbox::network
