#include "network/matcher.h"

#include <algorithm>

#include "network/host_name.h"
#include "unicode.h"

namespace sandbox::network {
namespace {

common::Error pattern_error(std::string_view message) {
  return common::Error("invalid pattern: " + std::string(message));
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Step 6 of the pattern grammar: the host out of "[v6]...", "host:port" or the text as it stands.
std::string_view pattern_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return text;
    return text.substr(1, close - 1);
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return text;
  // Exactly two parts: no second ':'.
  if (text.find(':', colon + 1) != std::string_view::npos) return text;
  if (!all_ascii_digits(text.substr(colon + 1))) return text;
  return text.substr(0, colon);
}

// A domain as rules and hosts are compared: its one form (network/host_name.h), lower-cased. A non-ASCII text
// with no such form keeps its full Unicode lower case; as a rule it then matches no destination, since every
// host the proxy decides on is ASCII (as written, or in its one form), and a host spelled like it is refused
// before any decision as a host with no valid form. Such an entry stays accepted, as before, rather than failing
// a policy that loads today over a rule that decides nothing either way.
std::string comparable_domain(std::string_view text) {
  if (auto canonical = canonical_host(text)) return common::to_lower_ascii(*canonical);
  return common::to_lower_full(text);
}

// The destination host as the matcher compares it; the trailing dots go before a port is cut off. The host is
// turned into its one form whole, as the proxy turns it before deciding (which has no port by then); converting
// before the dots go lets an ideographic full stop at the end count as one.
std::string normalise_destination_host(std::string_view host) {
  std::string compared = comparable_domain(common::trim_white_space(host));
  std::string lowered(strip_trailing_dots(compared));
  std::string_view text = lowered;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string_view::npos) return std::string(text.substr(1, close - 1));
    return lowered;
  }
  if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    if (all_ascii_digits(text.substr(colon + 1))) return std::string(text.substr(0, colon));
  }
  return lowered;
}

// A network written in the IPv4-mapped range stands for the IPv4 network it covers, because mapped
// addresses are matched as IPv4 addresses.
IpNetwork canonical_network(const IpNetwork& network) {
  if (network.address.family != IpFamily::V6 || network.prefix_length < 96) return network;
  const IpAddress v4 = canonical_address(network.address);
  if (v4.family != IpFamily::V4) return network;
  return IpNetwork{v4, static_cast<std::uint8_t>(network.prefix_length - 96)};
}

struct Match {
  std::string rule;
  bool by_network = false;
};

std::optional<Match> match_detail(const PatternMatcher& matcher, std::string_view host,
                                  std::span<const IpAddress> addresses) {
  const std::string normalised = normalise_destination_host(host);
  for (const DomainRule& r : matcher.exact) {
    if (r.domain == normalised) return Match{r.rule, false};
  }
  for (const DomainRule& r : matcher.wildcards) {
    if (normalised == r.domain) return Match{r.rule, false};
    if (normalised.size() > r.domain.size() && normalised.ends_with(r.domain) &&
        normalised[normalised.size() - r.domain.size() - 1] == '.') {
      return Match{r.rule, false};
    }
  }
  for (const IpAddress& address : addresses) {
    const IpAddress a = canonical_address(address);
    for (const NetworkRule& r : matcher.networks) {
      if (network_contains(canonical_network(r.network), a)) return Match{r.rule, true};
    }
  }
  return std::nullopt;
}

bool inside_any_network(const PatternMatcher& matcher, const IpAddress& address) {
  return std::any_of(matcher.networks.begin(), matcher.networks.end(), [&](const NetworkRule& r) {
    return network_contains(canonical_network(r.network), address);
  });
}

}  // namespace

common::Result<ParsedPattern> parse_host_pattern(std::string_view entry) {
  std::string_view text = common::trim_white_space(entry);

  // A Markdown link [label](target) names the label.
  std::string unlinked;
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open &&
      close + 1 < text.size() && text[close + 1] == '(') {
    unlinked = std::string(text.substr(0, open)) + std::string(text.substr(open + 1, close - open - 1));
    text = unlinked;
  }
  text = common::trim_white_space(text);
  if (text.empty()) return common::fail(pattern_error("empty pattern"));

  if (auto network = parse_ip_network(text)) {
    return ParsedPattern{std::string(text), PatternKind::Network, "", *network};
  }

  std::string_view host = text;
  if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos) host = host.substr(scheme + 3);
  if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  host = pattern_host(host);
  // In the form hosts are compared in: "bücher.test" and "*.bücher.test" are kept as "xn--bcher-kva.test" and
  // "*.xn--bcher-kva.test", so the rule text a decision reports is the name that was matched.
  std::string compared = comparable_domain(common::trim_white_space(host));
  std::string result(strip_trailing_dots(compared));
  if (result.empty()) return common::fail(pattern_error("empty domain pattern"));

  if (result.starts_with("*.")) {
    std::string_view suffix = result;
    while (suffix.starts_with("*.")) suffix.remove_prefix(2);
    if (suffix.find('*') != std::string_view::npos) return common::fail(pattern_error("invalid wildcard pattern"));
    std::string domain(suffix);
    return ParsedPattern{std::move(result), PatternKind::WildcardDomain, std::move(domain), {}};
  }
  if (result.find_first_of("*?") != std::string::npos) {
    return common::fail(pattern_error("unsupported wildcard pattern"));
  }
  std::string domain = result;
  return ParsedPattern{std::move(result), PatternKind::ExactDomain, std::move(domain), {}};
}

common::Result<PatternMatcher> compile_pattern_list(std::span<const std::string> entries) {
  PatternMatcher matcher;
  for (const std::string& entry : entries) {
    auto pattern = parse_host_pattern(entry);
    if (!pattern) return common::fail(std::move(pattern.error()));
    switch (pattern->kind) {
      case PatternKind::ExactDomain:
        matcher.exact.push_back(DomainRule{std::move(pattern->domain), std::move(pattern->text)});
        break;
      case PatternKind::WildcardDomain:
        matcher.wildcards.push_back(DomainRule{std::move(pattern->domain), std::move(pattern->text)});
        break;
      case PatternKind::Network:
        matcher.networks.push_back(NetworkRule{std::move(pattern->text), pattern->network});
        break;
    }
  }
  return matcher;
}

common::Result<CompiledPolicy> compile_network_policy(std::span<const std::string> deny,
                                                      std::span<const std::string> allow,
                                                      DefaultAction default_action) {
  auto deny_matcher = compile_pattern_list(deny);
  if (!deny_matcher) return common::fail(std::move(deny_matcher.error()));
  auto allow_matcher = compile_pattern_list(allow);
  if (!allow_matcher) return common::fail(std::move(allow_matcher.error()));
  return CompiledPolicy{std::move(*deny_matcher), std::move(*allow_matcher), default_action, !allow.empty()};
}

RuleMatch match_destination(const PatternMatcher& matcher, std::string_view host,
                            std::span<const IpAddress> addresses) {
  auto match = match_detail(matcher, host, addresses);
  if (!match) return std::nullopt;
  return std::move(match->rule);
}

std::string_view decision_reason_name(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::DenyList: return "deny_list";
    case DecisionReason::AllowList: return "allow_list";
    case DecisionReason::DefaultDeny: return "default_deny";
    case DecisionReason::DefaultAllow: return "default_allow";
    case DecisionReason::PolicyInvalid: return "policy_invalid";
    case DecisionReason::UnsupportedProtocol: return "unsupported_protocol";
  }
  return "policy_invalid";
}

PolicyDecision evaluate_policy(const CompiledPolicy& policy, std::string_view host,
                               std::span<const IpAddress> addresses) {
  if (auto deny = match_detail(policy.deny, host, addresses)) {
    return PolicyDecision{true, DecisionReason::DenyList, std::move(deny->rule), {}};
  }
  PolicyDecision decision;
  const auto allow = match_detail(policy.allow, host, addresses);
  if (allow) {
    decision = PolicyDecision{false, DecisionReason::AllowList, allow->rule, {}};
  } else if (policy.has_allow_rules) {
    return PolicyDecision{true, DecisionReason::AllowList, std::nullopt, {}};
  } else if (policy.default_action == DefaultAction::Deny) {
    return PolicyDecision{true, DecisionReason::DefaultDeny, std::nullopt, {}};
  } else {
    decision = PolicyDecision{false, DecisionReason::DefaultAllow, std::nullopt, {}};
  }
  for (const IpAddress& address : addresses) {
    const IpAddress a = canonical_address(address);
    if (is_unspecified(a)) continue;
    if (allow && allow->by_network && !inside_any_network(policy.allow, a)) continue;
    if (std::find(decision.connect_addresses.begin(), decision.connect_addresses.end(), a) ==
        decision.connect_addresses.end()) {
      decision.connect_addresses.push_back(a);
    }
  }
  return decision;
}

}  // namespace sandbox::network
