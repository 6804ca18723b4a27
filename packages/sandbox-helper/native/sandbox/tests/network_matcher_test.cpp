/*
 * Tests the host pattern parser, policy compilation and policy evaluation. parse_host_pattern
 * turns one list entry into an exact domain, a wildcard suffix or an IP network, folding case,
 * trailing dots, URLs, link syntax and Unicode into one rule text. compile_network_policy sorts
 * deny and allow entries into exact, wildcard and network lists. evaluate_policy takes a host and
 * its resolved addresses and returns the decision, reason, matched rule text and addresses to
 * connect to. The tables fix rule precedence, the shared spelling of rules and hosts, and the
 * handling of mapped and unspecified addresses.
 */
#include "network/matcher.h"

#include <gtest/gtest.h>

namespace sandbox::network {
namespace {

// The parsed value is taken directly, so only valid address text is passed.
IpAddress ip(const char* text) { return *parse_ip_address(text); }

TEST(ParseHostPattern, KindsAndRuleTexts) {
  const struct {
    const char* name;
    std::string entry;
    PatternKind kind;
    const char* text;
    const char* domain;  // suffix for wildcards; unused for networks
  } cases[] = {
      {"markdown_label", "  [Example.ORG](ftp://other.net)  ", PatternKind::ExactDomain, "example.org", "example.org"},
      {"markdown_short", "[a](b)", PatternKind::ExactDomain, "a", "a"},
      {"markdown_docs", "[docs.example.org](ftp://example.org)", PatternKind::ExactDomain, "docs.example.org",
       "docs.example.org"},
      {"not_a_link", "x]y[z](w)", PatternKind::ExactDomain, "x]y[z](w)", "x]y[z](w)"},
      {"url", "wss://User.Example.com:8443/api", PatternKind::ExactDomain, "user.example.com", "user.example.com"},
      {"empty_port", "example.com:", PatternKind::ExactDomain, "example.com", "example.com"},
      {"two_ports", "example.com:80:90", PatternKind::ExactDomain, "example.com:80:90", "example.com:80:90"},
      {"bracketed_in_url", "ftp://[::1]:8080/", PatternKind::ExactDomain, "::1", "::1"},
      {"upper_url", "WSS://Example.COM:8443/path", PatternKind::ExactDomain, "example.com", "example.com"},
      {"trailing_dots", "Example.com..", PatternKind::ExactDomain, "example.com", "example.com"},
      {"unicode_in_its_one_form", "BÜCHER.de", PatternKind::ExactDomain, "xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"unicode_wildcard", "*.Bücher.test", PatternKind::WildcardDomain, "*.xn--bcher-kva.test", "xn--bcher-kva.test"},
      {"unicode_url", "https://bücher.test:8443/x", PatternKind::ExactDomain, "xn--bcher-kva.test",
       "xn--bcher-kva.test"},
      {"unicode_ideographic_full_stop", "bücher。test。", PatternKind::ExactDomain, "xn--bcher-kva.test",
       "xn--bcher-kva.test"},
      {"kelvin_sign", "\u212Ax.test", PatternKind::ExactDomain, "kx.test", "kx.test"},
      {"punycode_as_written", "XN--BCHER-KVA.test", PatternKind::ExactDomain, "xn--bcher-kva.test",
       "xn--bcher-kva.test"},
      // No valid form (U+2212 MINUS SIGN is disallowed): kept lower-cased as before, matching no destination.
      {"unicode_without_a_form", "\u2212Bücher.test", PatternKind::ExactDomain, "\u2212bücher.test",
       "\u2212bücher.test"},
      {"ascii_underscore", "Under_Score.Test", PatternKind::ExactDomain, "under_score.test", "under_score.test"},
      {"v6_host", "::1", PatternKind::Network, "::1", ""},
      {"v6_network", "::1/128", PatternKind::Network, "::1/128", ""},
      {"v4_network_as_written", "10.1.2.3/8", PatternKind::Network, "10.1.2.3/8", ""},
      {"plus_prefix_kept", "10.0.0.0/+8", PatternKind::Network, "10.0.0.0/+8", ""},
      {"netmask", "192.168.0.0/255.255.0.0", PatternKind::Network, "192.168.0.0/255.255.0.0", ""},
      {"netmask_gap", "192.168.0.0/255.0.255.0", PatternKind::ExactDomain, "192.168.0.0", "192.168.0.0"},
      {"two_slashes", "10.0.0.0/8/9", PatternKind::ExactDomain, "10.0.0.0", "10.0.0.0"},
      {"prefix_too_long", "10.0.0.0/33", PatternKind::ExactDomain, "10.0.0.0", "10.0.0.0"},
      {"leading_zero", "010.0.0.1", PatternKind::ExactDomain, "010.0.0.1", "010.0.0.1"},
      {"url_to_address", "http://10.0.0.1:80/x", PatternKind::ExactDomain, "10.0.0.1", "10.0.0.1"},
      {"wildcard", "*.Example.com", PatternKind::WildcardDomain, "*.example.com", "example.com"},
      {"repeated_wildcard", "*.*.example.com", PatternKind::WildcardDomain, "*.*.example.com", "example.com"},
      {"question_in_suffix", "*.exa?mple.com", PatternKind::WildcardDomain, "*.exa?mple.com", "exa?mple.com"},
  };
  for (const auto& c : cases) {
    const auto p = parse_host_pattern(c.entry);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->kind, c.kind) << c.name;
    EXPECT_EQ(p->text, c.text) << c.name;
    if (c.kind != PatternKind::Network) {
      EXPECT_EQ(p->domain, c.domain) << c.name;
    }
    // The rule text parses to itself, except where the text became an address.
    const auto again = parse_host_pattern(p->text);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->text, p->text) << c.name;
  }
}

// Blank input, including the ideographic space, and an empty link label give an empty pattern. A
// URL, port or dots with no name left give an empty domain pattern. Without a leading '*.', any
// star or '?' is unsupported. A suffix after '*.' that holds another star is invalid.
TEST(ParseHostPattern, Errors) {
  const struct {
    const char* name;
    const char* entry;
    const char* message;
  } cases[] = {
      {"blank", " \t\u3000", "invalid pattern: empty pattern"},
      {"empty", "", "invalid pattern: empty pattern"},
      {"empty_link", "[](x)", "invalid pattern: empty pattern"},
      {"url_without_host", "wss:///path", "invalid pattern: empty domain pattern"},
      {"port_only", ":80", "invalid pattern: empty domain pattern"},
      {"dots", "...", "invalid pattern: empty domain pattern"},
      {"star_star", "*.*", "invalid pattern: invalid wildcard pattern"},
      {"inner_star", "*.ex*ample.com", "invalid pattern: invalid wildcard pattern"},
      {"star_dot", "*.", "invalid pattern: unsupported wildcard pattern"},
      {"star_prefix", "*example.com", "invalid pattern: unsupported wildcard pattern"},
      {"star_inside", "ex*ample.com", "invalid pattern: unsupported wildcard pattern"},
      {"question", "exa?mple.com", "invalid pattern: unsupported wildcard pattern"},
      {"star", "*", "invalid pattern: unsupported wildcard pattern"},
  };
  for (const auto& c : cases) {
    const auto p = parse_host_pattern(c.entry);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.message) << c.name;
  }
}

// On a compile error this fails the current test with the parser's message. The tables pass only
// lists that compile.
CompiledPolicy compile(std::vector<std::string> deny, std::vector<std::string> allow, DefaultAction action) {
  auto policy = compile_network_policy(deny, allow, action);
  EXPECT_TRUE(policy) << policy.error().message();
  return *policy;
}

// Deny entries are parsed before allow entries, and the first bad one stops compilation. So the
// bare '*' at deny index 1 is reported, not the later '*.*' entries. In the good policy, exact
// rules keep their list order despite the wildcard and network placed between them, and an empty
// allow list leaves has_allow_rules false.
TEST(CompileNetworkPolicy, FirstBadEntryFailsDenyBeforeAllow) {
  const std::vector<std::string> bad_deny = {"a.com", "*", "*.*"};
  const std::vector<std::string> bad_allow = {"*.*"};
  auto r = compile_network_policy(bad_deny, bad_allow, DefaultAction::Deny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid pattern: unsupported wildcard pattern");

  auto ok = compile(/*deny=*/{"a.com", "*.b.com", "10.0.0.0/8", "c.com"}, /*allow=*/{}, DefaultAction::Allow);
  ASSERT_EQ(ok.deny.exact.size(), 2u);
  EXPECT_EQ(ok.deny.exact[1].rule, "c.com");
  ASSERT_EQ(ok.deny.wildcards.size(), 1u);
  EXPECT_EQ(ok.deny.wildcards[0].domain, "b.com");
  ASSERT_EQ(ok.deny.networks.size(), 1u);
  EXPECT_FALSE(ok.has_allow_rules);
}

// One row holds the lists, the default, the host as sent and its resolved addresses, then the
// expected decision, reason and reported rule.
struct DecisionCase {
  const char* name;
  std::vector<std::string> deny;
  std::vector<std::string> allow;
  DefaultAction action;
  std::string host;
  std::vector<IpAddress> addresses;
  bool denied;
  DecisionReason reason;
  std::optional<std::string> rule;
};

// A deny match wins even when the same rule is also allowed. Once any allow rule exists, an
// unlisted host is denied with reason AllowList whatever the default. An exact rule is reported
// before a wildcard, and *.example.com covers the apex and deeper names but not badexample.com.
// Hosts lose case, a trailing dot and a port, yet example.com.:443 keeps its dot and goes
// unmatched. Network rules see the given addresses rather than host text, and the first address
// that hits picks the reported rule.
TEST(EvaluatePolicy, DecisionMatrix) {
  const auto Allow = DefaultAction::Allow;
  const auto Deny = DefaultAction::Deny;
  const DecisionCase cases[] = {
      {"no_rules_default_deny", {}, {}, Deny, "a.com", {}, true, DecisionReason::DefaultDeny, std::nullopt},
      {"no_rules_default_allow", {}, {}, Allow, "a.com", {}, false, DecisionReason::DefaultAllow, std::nullopt},
      {"allow_rules_unlisted", {}, {"b.com"}, Allow, "a.com", {}, true, DecisionReason::AllowList, std::nullopt},
      {"allow_listed", {}, {"a.com"}, Deny, "a.com", {}, false, DecisionReason::AllowList, "a.com"},
      {"on_both_lists", {"a.com"}, {"a.com"}, Allow, "a.com", {}, true, DecisionReason::DenyList, "a.com"},
      {"exact_before_wildcard", {}, {"*.example.com", "a.example.com"}, Deny, "a.example.com", {}, false,
       DecisionReason::AllowList, "a.example.com"},
      {"wildcard_apex", {}, {"*.example.com"}, Deny, "example.com", {}, false, DecisionReason::AllowList,
       "*.example.com"},
      {"wildcard_deep", {}, {"*.example.com"}, Deny, "a.b.example.com", {}, false, DecisionReason::AllowList,
       "*.example.com"},
      {"wildcard_not_suffix_word", {}, {"*.example.com"}, Deny, "badexample.com", {}, true,
       DecisionReason::AllowList, std::nullopt},
      {"host_trailing_dot_case", {"example.com"}, {}, Allow, "Example.COM.", {}, true, DecisionReason::DenyList,
       "example.com"},
      {"host_port_after_dot", {"example.com"}, {}, Allow, "example.com.:443", {}, false,
       DecisionReason::DefaultAllow, std::nullopt},
      {"host_with_port", {"example.com"}, {}, Allow, "example.com:443", {}, true, DecisionReason::DenyList,
       "example.com"},
      {"bracketed_host", {"::1"}, {}, Allow, "[::1]:80", {}, false, DecisionReason::DefaultAllow, std::nullopt},
      {"name_resolving_into_denied_network", {"10.0.0.0/8"}, {}, Allow, "intranet.test", {ip("10.0.0.5")}, true,
       DecisionReason::DenyList, "10.0.0.0/8"},
      {"name_that_does_not_resolve", {"10.0.0.0/8"}, {}, Allow, "intranet.test", {}, false,
       DecisionReason::DefaultAllow, std::nullopt},
      {"all_v4", {"0.0.0.0/0"}, {}, Allow, "x.test", {ip("8.8.8.8")}, true, DecisionReason::DenyList, "0.0.0.0/0"},
      {"all_v4_not_v6", {"0.0.0.0/0"}, {}, Allow, "x.test", {ip("2001:db8::1")}, false,
       DecisionReason::DefaultAllow, std::nullopt},
      {"address_order_decides_rule", {"10.0.0.0/8", "192.168.0.0/16"}, {}, Allow, "x.test",
       {ip("192.168.1.1"), ip("10.1.1.1")}, true, DecisionReason::DenyList, "192.168.0.0/16"},
      {"host_bits_ignored", {"10.1.2.3/8"}, {}, Allow, "x.test", {ip("10.200.0.1")}, true, DecisionReason::DenyList,
       "10.1.2.3/8"},
      {"domain_rules_ignore_address_text", {"10.0.0.1"}, {}, Allow, "10.0.0.1", {}, false,
       DecisionReason::DefaultAllow, std::nullopt},
  };
  for (const auto& c : cases) {
    const CompiledPolicy policy = compile(c.deny, c.allow, c.action);
    const PolicyDecision d = evaluate_policy(policy, c.host, c.addresses);
    EXPECT_EQ(d.denied, c.denied) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.matched_rule, c.rule) << c.name;
    // A denied decision must leave no address to connect to.
    if (d.denied) {
      EXPECT_TRUE(d.connect_addresses.empty()) << c.name;
    }
  }
}

// Every spelling of a name meets a rule written in any other: rules and hosts are compared in one form.
TEST(EvaluatePolicy, EverySpellingOfANameMeetsTheSameRule) {
  // Each row compiles one deny rule and sends the host in another spelling. Punycode or Unicode,
  // upper case, a trailing dot, decomposed accents, full-width forms, a soft hyphen and the Kelvin
  // sign all meet the rule, reported in its folded form. ß is not turned into ss, and dropping an
  // accent gives another name.
  const struct {
    const char* name;
    std::string rule;  // a deny rule, with default Allow
    std::string host;
    std::optional<std::string> matched;  // the rule text reported, or nothing when the host goes through
  } cases[] = {
      {"punycode_meets_unicode_rule", "bücher.test", "xn--bcher-kva.test", "xn--bcher-kva.test"},
      {"upper_case", "bücher.test", "BÜCHER.test", "xn--bcher-kva.test"},
      {"trailing_dot", "bücher.test", "bücher.test.", "xn--bcher-kva.test"},
      {"decomposed", "bücher.test", "bu\u0308cher.test", "xn--bcher-kva.test"},
      {"full_width", "bücher.test", "ｂüｃｈｅｒ．ｔｅｓｔ", "xn--bcher-kva.test"},
      {"punycode_upper_case", "bücher.test", "XN--BCHER-KVA.TEST", "xn--bcher-kva.test"},
      {"unicode_meets_punycode_rule", "xn--bcher-kva.test", "bücher.test", "xn--bcher-kva.test"},
      {"wildcard", "*.bücher.test", "www.BÜCHER.test", "*.xn--bcher-kva.test"},
      {"kelvin_sign", "kx.test", "\u212Ax.test", "kx.test"},
      {"soft_hyphen_dropped", "blocked.test", "blo\u00ADcked.test", "blocked.test"},
      {"ascii_as_today", "under_score.test", "Under_Score.Test.", "under_score.test"},
      // Non-transitional: 'ß' stays itself, so "faß.de" is another name than "fass.de".
      {"sharp_s_is_not_ss", "fass.de", "faß.de", std::nullopt},
      {"other_name", "bücher.test", "bucher.test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompiledPolicy policy = compile({c.rule}, {}, DefaultAction::Allow);
    const PolicyDecision d = evaluate_policy(policy, c.host, {});
    EXPECT_EQ(d.denied, c.matched.has_value());
    EXPECT_EQ(d.matched_rule, c.matched);
  }
}

// These snake_case strings are the reason values written into decision log records.
TEST(EvaluatePolicy, ReasonNames) {
  EXPECT_EQ(decision_reason_name(DecisionReason::DenyList), "deny_list");
  EXPECT_EQ(decision_reason_name(DecisionReason::AllowList), "allow_list");
  EXPECT_EQ(decision_reason_name(DecisionReason::DefaultDeny), "default_deny");
  EXPECT_EQ(decision_reason_name(DecisionReason::DefaultAllow), "default_allow");
  EXPECT_EQ(decision_reason_name(DecisionReason::PolicyInvalid), "policy_invalid");
  EXPECT_EQ(decision_reason_name(DecisionReason::UnsupportedProtocol), "unsupported_protocol");
}

// Each of these destinations would reach an address that the policy refuses; each must get the decision that
// its plain IPv4 form gets, and nothing refused may be handed on for connecting.
TEST(EvaluatePolicy, DestinationsThatWouldSlipPastThePolicy) {
  const struct {
    const char* name;
    std::vector<std::string> deny;
    std::vector<std::string> allow;
    std::string host;
    std::vector<IpAddress> mended;  // the addresses the slipping form yields
    std::vector<IpAddress> plain;   // the IPv4 form
    std::vector<IpAddress> connect;
  } cases[] = {
      {"mapped_address_hits_v4_deny", {"10.0.0.0/8"}, {}, "x.test", {ip("::ffff:10.0.0.1")}, {ip("10.0.0.1")}, {}},
      {"mapped_address_outside_v4_allow", {}, {"192.0.2.0/24"}, "x.test", {ip("::ffff:10.0.0.1")},
       {ip("10.0.0.1")}, {}},
      {"mapped_address_inside_v4_allow", {}, {"192.0.2.0/24"}, "x.test", {ip("::ffff:192.0.2.1")},
       {ip("192.0.2.1")}, {ip("192.0.2.1")}},
      {"mapped_deny_rule_hits_v4_address", {"::ffff:10.0.0.0/104"}, {}, "x.test", {ip("10.0.0.1")},
       {ip("10.0.0.1")}, {}},
      {"allow_network_with_outside_address", {}, {"192.0.2.0/24"}, "both.test",
       {ip("192.0.2.1"), ip("198.51.100.1"), ip("2001:db8::1")}, {ip("192.0.2.1")}, {ip("192.0.2.1")}},
      {"unspecified_v4", {"127.0.0.0/8"}, {}, "0.0.0.0", {ip("0.0.0.0")}, {ip("0.0.0.0")}, {}},
      {"unspecified_v6", {"127.0.0.0/8"}, {}, "::", {ip("::")}, {ip("0.0.0.0")}, {}},
      {"unspecified_among_others", {"127.0.0.0/8"}, {}, "x.test", {ip("0.0.0.0"), ip("192.0.2.9")},
       {ip("192.0.2.9")}, {ip("192.0.2.9")}},
  };
  for (const auto& c : cases) {
    const CompiledPolicy policy = compile(c.deny, c.allow, DefaultAction::Allow);
    const PolicyDecision mended = evaluate_policy(policy, c.host, c.mended);
    const PolicyDecision plain = evaluate_policy(policy, c.host, c.plain);
    EXPECT_EQ(mended.denied, plain.denied) << c.name;
    EXPECT_EQ(mended.reason, plain.reason) << c.name;
    EXPECT_EQ(mended.matched_rule, plain.matched_rule) << c.name;
    EXPECT_EQ(mended.connect_addresses, c.connect) << c.name;
  }
}

// When a domain rule admits the host, resolved addresses are handed on in order whether or not an
// allow network covers them. The unspecified :: is dropped, and the mapped address comes out as
// plain IPv4.
TEST(EvaluatePolicy, DomainAdmissionHandsOnEveryUsableAddress) {
  const CompiledPolicy policy = compile({}, {"*.example.com", "192.0.2.0/24"}, DefaultAction::Deny);
  const std::vector<IpAddress> addresses = {ip("198.51.100.1"), ip("::ffff:192.0.2.1"), ip("::"), ip("2001:db8::1")};
  const PolicyDecision d = evaluate_policy(policy, "www.example.com", addresses);
  EXPECT_FALSE(d.denied);
  EXPECT_EQ(d.matched_rule, "*.example.com");
  EXPECT_EQ(d.connect_addresses, (std::vector<IpAddress>{ip("198.51.100.1"), ip("192.0.2.1"), ip("2001:db8::1")}));
}

}  // namespace
}  // namespace sandbox::network
