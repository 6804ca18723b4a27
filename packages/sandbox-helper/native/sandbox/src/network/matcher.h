// Destination patterns (domain names, wildcard domains, IP networks) and the one decision that the HTTP
// proxy and the SOCKS5 server apply to every destination.
//
//   auto policy = network::compile_network_policy(validated.deny, validated.allow, validated.default_action);
//   network::PolicyDecision d = network::evaluate_policy(*policy, host, resolved);
//   if (!d.denied) connect_to_any_of(d.connect_addresses);   // never the name again, never other addresses
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "network/address.h"

namespace sandbox::network {

enum class PatternKind : std::uint8_t { ExactDomain = 0, WildcardDomain = 1, Network = 2 };

struct ParsedPattern {
  std::string text;    // the normalised rule text; parsing it again gives the same pattern
  PatternKind kind = PatternKind::ExactDomain;
  std::string domain;  // ExactDomain: the host; WildcardDomain: the suffix without the leading "*."
  IpNetwork network;   // Network only
};

// One entry of an allow or deny list, written loosely: a host, a URL, host:port, a Markdown link, a
// wildcard domain or an IP network. A domain is kept lower-cased, and a non-ASCII one in the form hosts are
// compared in (network/host_name.h: "*.bücher.test" becomes "*.xn--bcher-kva.test"). The error's message is the
// pattern error's display text, "invalid pattern: " followed by "empty pattern", "empty domain pattern",
// "invalid wildcard pattern" or "unsupported wildcard pattern".
common::Result<ParsedPattern> parse_host_pattern(std::string_view entry);

struct DomainRule {
  std::string domain;
  std::string rule;
};
struct NetworkRule {
  std::string rule;
  IpNetwork network;
};

// One compiled list; each kind keeps the order of the source list.
struct PatternMatcher {
  std::vector<DomainRule> exact;
  std::vector<DomainRule> wildcards;
  std::vector<NetworkRule> networks;
};

// The first bad entry ends the compilation with its pattern error.
common::Result<PatternMatcher> compile_pattern_list(std::span<const std::string> entries);

enum class DefaultAction : std::uint8_t { Allow = 0, Deny = 1 };

// Built once at start-up and shared read-only by every connection.
struct CompiledPolicy {
  PatternMatcher deny;
  PatternMatcher allow;
  DefaultAction default_action = DefaultAction::Deny;
  bool has_allow_rules = false;
};

// Compiles the deny list, then the allow list (a deny failure is reported without looking at the allow list).
common::Result<CompiledPolicy> compile_network_policy(std::span<const std::string> deny,
                                                      std::span<const std::string> allow,
                                                      DefaultAction default_action);

// The matching rule's text, or nothing.
using RuleMatch = std::optional<std::string>;

// Exact rules first, then wildcard rules (both on the normalised host, a non-ASCII one in its one form, as the
// rules are), then network rules (on the addresses, in their order). An IPv4-mapped IPv6 address is matched as
// its IPv4 address, and a network written in the IPv4-mapped range (::ffff:0:0/96 or narrower) as the IPv4
// network it covers.
RuleMatch match_destination(const PatternMatcher& matcher, std::string_view host,
                            std::span<const IpAddress> addresses);

enum class DecisionReason : std::uint8_t {
  DenyList = 0,
  AllowList = 1,
  DefaultDeny = 2,
  DefaultAllow = 3,
  PolicyInvalid = 4,
  UnsupportedProtocol = 5,
};
// "deny_list", "allow_list", "default_deny", "default_allow", "policy_invalid", "unsupported_protocol".
std::string_view decision_reason_name(DecisionReason reason);

struct PolicyDecision {
  bool denied = true;
  DecisionReason reason = DecisionReason::DefaultDeny;
  std::optional<std::string> matched_rule;
  // The addresses an admitted destination may be connected through, in the order given; empty when denied.
  // Never an unspecified address (0.0.0.0, ::), which a connect would turn into this host; when an allow
  // network rule admitted the destination, only the addresses inside an allow network, so that a name that
  // resolves both inside and outside an allowed network cannot be connected outside it.
  std::vector<IpAddress> connect_addresses;
};

// The deny list wins; then the allow list; when allow rules exist and none matched, denied; otherwise the
// default action.
PolicyDecision evaluate_policy(const CompiledPolicy& policy, std::string_view host,
                               std::span<const IpAddress> addresses);

}  // namespace sandbox::network
