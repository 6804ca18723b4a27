/*
 * Checks that parse_network_policy turns JSON text into deny and allow lists, a default action, a
 * decision log path and a version, or else into one exact error message. Each test runs a table of
 * documents through the parser and compares every field, or the whole message, with the expected
 * one. The last test carries the deny text left after validation through compile_network_policy
 * and evaluate_policy. That shows the text stored by parsing is what start-up later compiles and
 * matches against resolved addresses.
 */
#include "network/policy.h"

#include <gtest/gtest.h>

namespace sandbox::network {
namespace {

// Result wanted from an accepted document. The initialisers (empty lists, Deny, no log path) are
// what "{}" and "[]" yield, so a case can leave out whatever stays at these defaults.
struct Expected {
  std::vector<std::string> deny;
  std::vector<std::string> allow;
  DefaultAction action = DefaultAction::Deny;
  std::optional<std::string> log_path;
};

TEST(ParseNetworkPolicy, AcceptedDocuments) {
  const struct {
    const char* name;
    std::string json;
    Expected expected;
  } cases[] = {
      {"empty_object", "{}", {}},
      {"empty_array", "[]", {}},
      {"blank_around", " \r\n\t{ }\n", {}},
      {"full",
       R"({"version":1,"default":"allow","deny":["*.example.com"],"allow":[],"logging":{"decisionLogPath":"C:\\logs\\net.log","logFormat":"jsonl"}})",
       {{"*.example.com"}, {}, DefaultAction::Allow, "C:\\logs\\net.log"}},
      {"default_object_form", R"({"default":{"deny":null}})", {}},
      {"default_object_allow", R"({"default": { "allow" : null } })", {{}, {}, DefaultAction::Allow, std::nullopt}},
      {"url_rule_normalised", R"({"allow":["WSS://Example.COM:8443/path"]})", {{}, {"example.com"}}},
      {"other_case_key_ignored", R"({"Allow":["a.com"]})", {}},
      {"unknown_members_skipped", R"({"x":{"y":[1,2,{"z":null}]},"allow":["a.com"],"x":"again"})",
       {{}, {"a.com"}}},
      {"null_log_path", R"({"logging":{"decisionLogPath":null}})", {}},
      {"logging_array", R"({"logging":["net.log",{"jsonl":null}]})", {{}, {}, DefaultAction::Deny, "net.log"}},
      {"logging_unknown_key", R"({"logging":{"rotate":true,"decisionLogPath":"a.log"}})",
       {{}, {}, DefaultAction::Deny, "a.log"}},
      {"positional", R"([1,"deny",["a.com"]])", {{}, {"a.com"}}},
      {"positional_full", R"([1,"allow",["a.com"],["b.com"],["x.log"]])",
       {{"b.com"}, {"a.com"}, DefaultAction::Allow, "x.log"}},
      {"escapes", R"({"deny":["\u0041.COM"]})", {{"a.com"}}},
  };
  // ASSERT_TRUE returns from the test at the first failing case and prints that case's name and
  // error message, so the cases after it are not checked in that run.
  for (const auto& c : cases) {
    const auto p = parse_network_policy(c.json);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->deny, c.expected.deny) << c.name;
    EXPECT_EQ(p->allow, c.expected.allow) << c.name;
    EXPECT_EQ(p->default_action, c.expected.action) << c.name;
    EXPECT_EQ(p->logging.decision_log_path, c.expected.log_path) << c.name;
    // Most cases give no version, yet every case expects 1, so a missing version must read as 1.
    EXPECT_EQ(p->version, 1u) << c.name;
  }
}

// Every expected text is the whole message. Text that is badly formed or of the wrong type gives
// "policy parse error" with the line and column of the last character read ("null" ends at column
// 4). Checks done after parsing give "policy validation error". Order matters: trailing text after
// version 2 is reported instead of the version, so the whole document is read before validation.
// Deny is checked before allow, and both before the log path. A key repeated with any value is
// rejected. A number wider than 64 bits is reported as floating point.
TEST(ParseNetworkPolicy, RejectedDocuments) {
  const struct {
    const char* name;
    std::string json;
    const char* error;
  } cases[] = {
      {"empty", "", "policy parse error (EOF while parsing a value at line 1 column 0)"},
      {"blank", "  \n ", "policy parse error (EOF while parsing a value at line 2 column 1)"},
      {"number", "5", "policy parse error (invalid type: integer `5`, expected struct NetworkPolicy at line 1 column 1)"},
      {"null", "null", "policy parse error (invalid type: null, expected struct NetworkPolicy at line 1 column 4)"},
      {"string", R"("a")",
       "policy parse error (invalid type: string \"a\", expected struct NetworkPolicy at line 1 column 3)"},
      {"unknown_default", R"({"default":"Deny"})",
       "policy parse error (unknown variant `Deny`, expected `allow` or `deny` at line 1 column 17)"},
      {"null_default", R"({"default":null})", "policy parse error (expected value at line 1 column 12)"},
      {"default_unit_value", R"({"default":{"deny":1}})",
       "policy parse error (invalid type: integer `1`, expected unit at line 1 column 20)"},
      {"default_two_members", R"({"default":{"deny":null,"allow":null}})",
       "policy parse error (expected value at line 1 column 23)"},
      {"default_empty_object", R"({"default":{}})", "policy parse error (expected value at line 1 column 13)"},
      {"default_number_key", R"({"default":{1:null}})",
       "policy parse error (invalid type: integer `1`, expected variant identifier at line 1 column 13)"},
      {"version_two", R"({"version":2})", "policy validation error (unsupported policy version 2)"},
      {"version_float", R"({"version":1.0})",
       "policy parse error (invalid type: floating point `1.0`, expected u32 at line 1 column 14)"},
      {"version_negative", R"({"version":-1})",
       "policy parse error (invalid value: integer `-1`, expected u32 at line 1 column 13)"},
      {"version_huge", R"({"version":4294967296})",
       "policy parse error (invalid value: integer `4294967296`, expected u32 at line 1 column 21)"},
      {"version_beyond_64_bits", R"({"version":99999999999999999999})",
       "policy parse error (invalid type: floating point `1e20`, expected u32 at line 1 column 31)"},
      {"version_string", R"({"version":"1"})",
       "policy parse error (invalid type: string \"1\", expected u32 at line 1 column 14)"},
      {"deny_first", R"({"deny":[" "],"allow":["*"]})",
       "policy validation error (deny invalid: invalid pattern: empty pattern)"},
      {"allow_bad", R"({"allow":["a.com","*"]})",
       "policy validation error (allow invalid: invalid pattern: unsupported wildcard pattern)"},
      {"duplicate_allow", R"({"allow":["a.com"],"allow":["b.com"]})",
       "policy parse error (duplicate field `allow` at line 1 column 26)"},
      {"duplicate_whatever_values", R"({"version":1, "version" : "x"})",
       "policy parse error (duplicate field `version` at line 1 column 24)"},
      {"null_logging", R"({"logging":null})",
       "policy parse error (invalid type: null, expected struct LoggingConfig at line 1 column 15)"},
      {"text_format", R"({"logging":{"logFormat":"text"}})",
       "policy parse error (unknown variant `text`, expected `jsonl` at line 1 column 30)"},
      {"null_format", R"({"logging":{"logFormat":null}})", "policy parse error (expected value at line 1 column 25)"},
      {"log_path_number", R"({"logging":{"decisionLogPath":7}})",
       "policy parse error (invalid type: integer `7`, expected path string at line 1 column 31)"},
      {"log_path_cut_at_nul", R"({"logging":{"decisionLogPath":"C:\\logs\\net.log\u0000.txt"}})",
       "policy validation error (logging.decisionLogPath holds a control character (U+0000))"},
      {"rules_checked_before_log_path", R"([1,"deny",["*"],[],["a\u007f.log"]])",
       "policy validation error (allow invalid: invalid pattern: unsupported wildcard pattern)"},
      {"log_path_positional", R"([1,"deny",[],[],["a\u007f.log"]])",
       "policy validation error (logging.decisionLogPath holds a control character (U+007F))"},
      {"duplicate_log_path", R"({"logging":{"decisionLogPath":"a","decisionLogPath":"b"}})",
       "policy parse error (duplicate field `decisionLogPath` at line 1 column 51)"},
      {"logging_third_element", R"({"logging":["a","jsonl",1]})",
       "policy parse error (trailing characters at line 1 column 25)"},
      {"sixth_element", R"([1,"deny",[],[],{},0])", "policy parse error (trailing characters at line 1 column 20)"},
      {"sixth_comma", R"([1,"deny",[],[],{},])", "policy parse error (trailing comma at line 1 column 20)"},
      {"trailing_text", R"({"version":1} x)", "policy parse error (trailing characters at line 1 column 15)"},
      {"trailing_before_validation", R"({"version":2} x)",
       "policy parse error (trailing characters at line 1 column 15)"},
      {"deny_null", R"({"deny":null})",
       "policy parse error (invalid type: null, expected a sequence at line 1 column 12)"},
      {"deny_element", R"({"deny":["a",{}]})",
       "policy parse error (invalid type: map, expected a string at line 1 column 13)"},
      {"open_object", R"({"deny":["a"])", "policy parse error (EOF while parsing an object at line 1 column 13)"},
      {"open_list", R"({"deny":["a")", "policy parse error (EOF while parsing a list at line 1 column 12)"},
      {"open_string", R"({"deny":["a)", "policy parse error (EOF while parsing a string at line 1 column 11)"},
      {"missing_colon", R"({"deny" ["a"]})", "policy parse error (expected `:` at line 1 column 9)"},
      {"missing_comma", R"({"deny":[] "allow":[]})", "policy parse error (expected `,` or `}` at line 1 column 12)"},
      {"number_key", R"({1:2})", "policy parse error (key must be a string at line 1 column 2)"},
      {"trailing_comma", R"({"deny":[],})", "policy parse error (trailing comma at line 1 column 12)"},
      {"bad_escape", R"({"deny":["\x"]})", "policy parse error (invalid escape at line 1 column 12)"},
      {"bad_skipped_number", R"({"x":01})", "policy parse error (invalid number at line 1 column 7)"},
      {"control_character", "{\"deny\":[\"a\tb\"]}",
       "policy parse error (control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12)"},
      {"misspelt_true", R"({"x":tru})", "policy parse error (expected ident at line 1 column 9)"},
      {"second_line", "{\n  \"deny\": 5\n}",
       "policy parse error (invalid type: integer `5`, expected a sequence at line 2 column 11)"},
  };
  // ASSERT_FALSE stops a case that parsed successfully before p.error() is read from a result that
  // holds no error.
  for (const auto& c : cases) {
    const auto p = parse_network_policy(c.json);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
  }
}

// An unknown member nested 100000 arrays deep must be skipped without any depth limit, and the
// "allow" member after it must still be read.
TEST(ParseNetworkPolicy, SkippedMembersMayNestWithoutLimit) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto p = parse_network_policy(R"({"extra":)" + deep + R"(,"allow":["a.com"]})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->allow, std::vector<std::string>{"a.com"});
}

// Each load error kind puts its own fixed phrase before the detail, which goes in parentheses. The
// parse and validation phrases are the ones the rejected-document table expects.
TEST(ParseNetworkPolicy, LoadErrorTexts) {
  EXPECT_EQ(policy_load_error(PolicyLoadErrorKind::NotFound, "x").message(), "policy file not found (x)");
  EXPECT_EQ(policy_load_error(PolicyLoadErrorKind::Unreadable, "x").message(), "policy file unreadable (x)");
  EXPECT_EQ(policy_load_error(PolicyLoadErrorKind::Parse, "x").message(), "policy parse error (x)");
  EXPECT_EQ(policy_load_error(PolicyLoadErrorKind::Validation, "x").message(), "policy validation error (x)");
}

// Validation keeps the normalised rule texts and the start-up compiles those texts again; a URL that names an
// address is an exact domain when validated, but its rule text is the address, which compiles to a network.
TEST(ParseNetworkPolicy, StartUpRecompilesTheNormalisedTexts) {
  const auto validated = parse_network_policy(R"({"default":"allow","deny":["http://10.0.0.1:80/admin"]})");
  ASSERT_TRUE(validated) << validated.error().message();
  ASSERT_EQ(validated->deny, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(parse_host_pattern("http://10.0.0.1:80/admin")->kind, PatternKind::ExactDomain);

  const auto compiled = compile_network_policy(validated->deny, validated->allow, validated->default_action);
  ASSERT_TRUE(compiled);
  ASSERT_EQ(compiled->deny.networks.size(), 1u);
  EXPECT_TRUE(compiled->deny.exact.empty());
  const std::vector<IpAddress> resolved = {*parse_ipv4("10.0.0.1")};
  const PolicyDecision d = evaluate_policy(*compiled, "admin.internal.test", resolved);
  EXPECT_TRUE(d.denied);
  EXPECT_EQ(d.reason, DecisionReason::DenyList);
  EXPECT_EQ(d.matched_rule, "10.0.0.1");
}

}  // namespace
}  // namespace sandbox::network
