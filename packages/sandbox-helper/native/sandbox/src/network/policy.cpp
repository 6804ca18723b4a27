/*
 * Reads a network policy from JSON text and validates it into a ValidatedPolicy. Each struct may
 * be written either as an object keyed by member name or as an array of its members in declaration
 * order. read_document walks the top level and hands each member by index to read_member, which
 * uses the list, variant and logging readers. parse_network_policy then checks for trailing input,
 * the version, every rule through parse_host_pattern, and the log path. Reading failures and
 * validation failures are wrapped by policy_load_error under different prefixes, and only the
 * normalised rule texts are kept.
 */
#include "network/policy.h"

#include <array>

#include "json.h"
#include "unicode.h"

namespace sandbox::network {
namespace {

using common::json::Reader;

// read_unit_variant returns an index into this array: 0 becomes DefaultAction::Allow and any other
// index becomes Deny.
constexpr std::array<std::string_view, 2> kDefaultActions = {"allow", "deny"};
// The format is checked against this list but never stored, since "jsonl" is the only accepted
// value.
constexpr std::array<std::string_view, 1> kLogFormats = {"jsonl"};

// The document as read, before validation.
struct Document {
  // These defaults stand for any member the input leaves out, whether an object omits its key or
  // an array ends early.
  std::uint32_t version = 1;
  DefaultAction default_action = DefaultAction::Deny;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  LoggingConfig logging;
};

common::Result<std::vector<std::string>> read_string_list(Reader& r) {
  if (auto s = r.begin_array("a sequence"); !s) return common::fail(std::move(s.error()));
  std::vector<std::string> list;
  for (;;) {
    auto more = r.has_next_element();
    if (!more) return common::fail(std::move(more.error()));
    if (!*more) break;
    auto item = r.read_string("a string");
    if (!item) return common::fail(std::move(item.error()));
    list.push_back(std::move(*item));
  }
  if (auto s = r.end_array(); !s) return common::fail(std::move(s.error()));
  return list;
}

common::Status read_log_path(Reader& r, LoggingConfig& logging) {
  auto path = r.read_optional_string("path string");
  if (!path) return common::fail(std::move(path.error()));
  logging.decision_log_path = std::move(*path);
  return {};
}

common::Status read_log_format(Reader& r) {
  auto format = r.read_unit_variant(kLogFormats);
  if (!format) return common::fail(std::move(format.error()));
  return {};
}

// In array form the first element is the path and the second the format, and at most two are read
// before end_array. In object form, unknown keys are skipped and a known key that appears twice is
// an error.
common::Status read_logging(Reader& r, LoggingConfig& logging) {
  if (r.peek_container() == '[') {
    if (auto s = r.begin_array("struct LoggingConfig"); !s) return s;
    for (int member = 0; member < 2; ++member) {
      auto more = r.has_next_element();
      if (!more) return common::fail(std::move(more.error()));
      if (!*more) break;
      auto s = member == 0 ? read_log_path(r, logging) : read_log_format(r);
      if (!s) return s;
    }
    return r.end_array();
  }
  if (auto s = r.begin_object("struct LoggingConfig"); !s) return s;
  bool seen_path = false, seen_format = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return common::fail(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;
    common::Status s;
    if (k == "decisionLogPath" || k == "logFormat") {
      // Both keys share one branch; the key text selects which seen flag to set and which reader
      // to call.
      bool& seen = k == "decisionLogPath" ? seen_path : seen_format;
      if (seen) return common::fail(r.container_error(common::json::duplicate_field(k), '}'));
      seen = true;
      s = k == "decisionLogPath" ? read_log_path(r, logging) : read_log_format(r);
    } else {
      s = r.skip_value();
    }
    if (!s) return s;
  }
  return r.end_object();
}

// Member `index` in declaration order: version, default, allow, deny, logging.
common::Status read_member(Reader& r, int index, Document& doc) {
  // The index follows kMembers: 0 is version, 1 is default, 2 is allow, 3 is deny, and every other
  // index is read as logging.
  switch (index) {
    case 0: {
      auto v = r.read_u32();
      if (!v) return common::fail(std::move(v.error()));
      doc.version = *v;
      return {};
    }
    case 1: {
      auto v = r.read_unit_variant(kDefaultActions);
      if (!v) return common::fail(std::move(v.error()));
      doc.default_action = *v == 0 ? DefaultAction::Allow : DefaultAction::Deny;
      return {};
    }
    case 2:
    case 3: {
      auto list = read_string_list(r);
      if (!list) return common::fail(std::move(list.error()));
      (index == 2 ? doc.allow : doc.deny) = std::move(*list);
      return {};
    }
    default:
      return read_logging(r, doc.logging);
  }
}

constexpr std::array<std::string_view, 5> kMembers = {"version", "default", "allow", "deny", "logging"};

common::Status read_document(Reader& r, Document& doc) {
  if (r.peek_container() == '[') {
    if (auto s = r.begin_array("struct NetworkPolicy"); !s) return s;
    for (int member = 0; member < static_cast<int>(kMembers.size()); ++member) {
      auto more = r.has_next_element();
      if (!more) return common::fail(std::move(more.error()));
      if (!*more) break;
      if (auto s = read_member(r, member, doc); !s) return s;
    }
    return r.end_array();
  }
  if (auto s = r.begin_object("struct NetworkPolicy"); !s) return s;
  // The flags are indexed like kMembers, so a repeated known key fails while unknown keys are
  // skipped and tolerated.
  std::array<bool, kMembers.size()> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return common::fail(std::move(key.error()));
    if (!*key) break;
    int member = -1;
    // The member names are distinct, so at most one index matches and the loop needs no early
    // exit.
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i] == **key) member = static_cast<int>(i);
    }
    common::Status s;
    if (member < 0) {
      s = r.skip_value();
    } else {
      if (seen[static_cast<std::size_t>(member)]) {
        return common::fail(r.container_error(common::json::duplicate_field(**key), '}'));
      }
      seen[static_cast<std::size_t>(member)] = true;
      s = read_member(r, member, doc);
    }
    if (!s) return s;
  }
  return r.end_object();
}

}  // namespace

// For example, Parse with detail "x" yields "policy parse error (x)".
common::Error policy_load_error(PolicyLoadErrorKind kind, std::string_view detail) {
  std::string_view prefix;
  switch (kind) {
    case PolicyLoadErrorKind::NotFound: prefix = "policy file not found ("; break;
    case PolicyLoadErrorKind::Unreadable: prefix = "policy file unreadable ("; break;
    case PolicyLoadErrorKind::Parse: prefix = "policy parse error ("; break;
    case PolicyLoadErrorKind::Validation: prefix = "policy validation error ("; break;
  }
  return common::Error(std::string(prefix) + std::string(detail) + ")");
}

// Validation stops at the first bad entry, giving a message such as "deny invalid: invalid
// pattern: empty pattern".
common::Result<std::vector<ParsedPattern>> validate_rule_list(std::string_view label,
                                                              std::span<const std::string> entries) {
  std::vector<ParsedPattern> patterns;
  for (const std::string& entry : entries) {
    auto pattern = parse_host_pattern(entry);
    if (!pattern) return common::fail(std::string(label) + " invalid: " + pattern.error().message());
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

common::Result<ValidatedPolicy> parse_network_policy(std::string_view json) {
  Reader reader(json);
  Document doc;
  if (auto s = read_document(reader, doc); !s) {
    return common::fail(policy_load_error(PolicyLoadErrorKind::Parse, s.error().message()));
  }
  // Input that reader.end() rejects after the top-level value is reported as a parse error, not
  // ignored.
  if (auto s = reader.end(); !s) {
    return common::fail(policy_load_error(PolicyLoadErrorKind::Parse, s.error().message()));
  }

  // The version is checked only after the whole document has been read, so a wrong version is a
  // validation error, for example "policy validation error (unsupported policy version 2)".
  if (doc.version != 1) {
    return common::fail(policy_load_error(PolicyLoadErrorKind::Validation,
                                          "unsupported policy version " + std::to_string(doc.version)));
  }
  // The deny list is validated before the allow list, so a bad deny entry is reported even when
  // the allow list is also bad.
  auto deny = validate_rule_list("deny", doc.deny);
  if (!deny) return common::fail(policy_load_error(PolicyLoadErrorKind::Validation, deny.error().message()));
  auto allow = validate_rule_list("allow", doc.allow);
  if (!allow) return common::fail(policy_load_error(PolicyLoadErrorKind::Validation, allow.error().message()));
  // The log is opened by name: a NUL would cut the name short and open another file than the one asked for.
  if (doc.logging.decision_log_path) {
    if (auto reason = common::control_character_reason(*doc.logging.decision_log_path)) {
      return common::fail(policy_load_error(PolicyLoadErrorKind::Validation, "logging.decisionLogPath " + *reason));
    }
  }

  ValidatedPolicy policy;
  // The normalised text is stored rather than the raw entry; parsing it again gives the same
  // pattern.
  for (auto& p : *deny) policy.deny.push_back(std::move(p.text));
  for (auto& p : *allow) policy.allow.push_back(std::move(p.text));
  policy.logging = std::move(doc.logging);
  // Only version 1 passes the check above, so the value is set directly.
  policy.version = 1;
  policy.default_action = doc.default_action;
  return policy;
}

}  // namespace sandbox::network
