/*
 * Parses a sandbox policy from JSON in two stages. read_document takes the tagged object or array
 * apart into a kind index plus raw members or elements. build_kind then fills the chosen kind
 * through a member table that ties each key to a field pointer and a value type. The object form
 * matches members by key, skips unknown keys, rejects duplicates and requires cwd; the array form
 * takes elements in table order, and trailing lists and flags may be left off. Trailing text after
 * the document is checked only once the policy itself has been built.
 */
#include "sandbox_policy.h"

#include <array>
#include <functional>
#include <set>

#include "json.h"
#include "unicode.h"

namespace sandbox {
namespace {

namespace json = common::json;

// In the object form the kind name sits under this key; in the array form it is the first element.
constexpr std::string_view kTagKey = "type";
// A name's index here is the kind number that read_tag returns and build_kind switches on: 0
// insecure_none, 1 workspace_readwrite, 2 workspace_readonly.
constexpr std::array<std::string_view, 3> kKindNames = {"insecure_none", "workspace_readwrite",
                                                        "workspace_readonly"};

using json::Value;

// One member of a kind: how its JSON value is checked and where it goes. ignoreMapping, the optional text, names
// no file and is never handed to the system, so only the path members are held to path rules.
enum class MemberType { kPath, kPathList, kBool, kOptionalText };

template <class Kind>
struct Member {
  // The key in the object form; the entry's index in its table is its position in the array form.
  std::string_view key;
  MemberType type;
  // Exactly one of these fits `type`.
  std::string Kind::* text = nullptr;
  std::vector<std::string> Kind::* list = nullptr;
  bool Kind::* flag = nullptr;
  std::optional<std::string> Kind::* optional_text = nullptr;
};

using Readwrite = SandboxPolicy::WorkspaceReadwrite;
using Readonly = SandboxPolicy::WorkspaceReadonly;

// Declaration order: the order of the positional form.
const std::array<Member<Readwrite>, 7> kReadwriteMembers = {{
    {.key = "cwd", .type = MemberType::kPath, .text = &Readwrite::cwd},
    {.key = "additionalReadwritePaths", .type = MemberType::kPathList, .list = &Readwrite::additional_readwrite_paths},
    {.key = "additionalReadonlyPaths", .type = MemberType::kPathList, .list = &Readwrite::additional_readonly_paths},
    {.key = "networkAccess", .type = MemberType::kBool, .flag = &Readwrite::network_access},
    {.key = "disableTmpWrite", .type = MemberType::kBool, .flag = &Readwrite::disable_tmp_write},
    {.key = "blockGitWrites", .type = MemberType::kBool, .flag = &Readwrite::block_git_writes},
    {.key = "ignoreMapping", .type = MemberType::kOptionalText, .optional_text = &Readwrite::ignore_mapping},
}};
// Array form of a readonly policy, after the tag: cwd, additionalReadonlyPaths, networkAccess,
// ignoreMapping.
const std::array<Member<Readonly>, 4> kReadonlyMembers = {{
    {.key = "cwd", .type = MemberType::kPath, .text = &Readonly::cwd},
    {.key = "additionalReadonlyPaths", .type = MemberType::kPathList, .list = &Readonly::additional_readonly_paths},
    {.key = "networkAccess", .type = MemberType::kBool, .flag = &Readonly::network_access},
    {.key = "ignoreMapping", .type = MemberType::kOptionalText, .optional_text = &Readonly::ignore_mapping},
}};

// These names appear in length errors of the array form; the counts match the table sizes, 7 and
// 4.
constexpr std::string_view kReadwriteStruct = "struct variant SandboxPolicy::WorkspaceReadwrite with 7 elements";
constexpr std::string_view kReadonlyStruct = "struct variant SandboxPolicy::WorkspaceReadonly with 4 elements";

common::Status check_failed(const Value& found, std::string_view expected) {
  return common::fail(json::invalid_type(json::describe(found), expected));
}

// The JSON reader lets "\u0000" through, and Win32 stops reading a path at it: ".." followed by a NUL would
// pass the launch folder's checks as a name of its own and then open the parent folder.
common::Status check_path(std::string_view key, std::optional<std::size_t> index, std::string_view path) {
  // No reason means the path has no control character and passes. Otherwise the error names the
  // key, plus the list index for list members, such as additionalReadonlyPaths[2] followed by the
  // reason.
  auto reason = common::control_character_reason(path);
  if (!reason) return {};
  std::string name(key);
  if (index) name += "[" + std::to_string(*index) + "]";
  return common::fail(name + " " + *reason);
}

// Checks the value against the member's type and stores it.
template <class Kind>
common::Status set_member(Kind& out, const Member<Kind>& member, const Value& value) {
  switch (member.type) {
    case MemberType::kPath:
      if (const auto* s = std::get_if<std::string>(&value.data)) {
        if (auto checked = check_path(member.key, std::nullopt, *s); !checked) return checked;
        out.*member.text = *s;
        return {};
      }
      return check_failed(value, "a string");
    case MemberType::kPathList: {
      const auto* items = std::get_if<Value::Array>(&value.data);
      if (items == nullptr) return check_failed(value, "a sequence");
      // Elements are collected locally and assigned only after every one has passed, so a failing
      // list never reaches the field.
      std::vector<std::string> texts;
      for (const Value& item : *items) {
        const auto* s = std::get_if<std::string>(&item.data);
        if (s == nullptr) return check_failed(item, "a string");
        // texts.size() equals this element's position, because every element accepted so far has
        // been pushed.
        if (auto checked = check_path(member.key, texts.size(), *s); !checked) return checked;
        texts.push_back(*s);
      }
      out.*member.list = std::move(texts);
      return {};
    }
    case MemberType::kBool:
      if (const auto* b = std::get_if<bool>(&value.data)) {
        out.*member.flag = *b;
        return {};
      }
      return check_failed(value, "a boolean");
    case MemberType::kOptionalText:
      // JSON null clears ignoreMapping; a value that is neither null nor a string is a type error.
      if (std::holds_alternative<std::nullptr_t>(value.data)) {
        out.*member.optional_text = std::nullopt;
        return {};
      }
      if (const auto* s = std::get_if<std::string>(&value.data)) {
        out.*member.optional_text = *s;
        return {};
      }
      return check_failed(value, "a string");
  }
  // Reached only for a MemberType value outside the four cases above.
  return {};
}

template <class Kind, std::size_t N>
common::Result<Kind> kind_from_members(const std::vector<Value::Member>& kept,
                                       const std::array<Member<Kind>, N>& table) {
  Kind out;
  std::set<std::string_view> seen;
  for (const Value::Member& m : kept) {
    const Member<Kind>* member = nullptr;
    // There is no break, but each table's keys are distinct, so at most one candidate matches.
    for (const auto& candidate : table) {
      if (candidate.key == m.key) member = &candidate;
    }
    if (member == nullptr) continue;  // unknown keys are the host's business, whatever their value
    // Only keys found in the table are tracked, so a repeated unknown key is still ignored; the
    // views point at the table's static keys.
    if (!seen.insert(member->key).second) return common::fail(json::duplicate_field(member->key));
    if (auto set = set_member(out, *member, m.value); !set) return common::fail(std::move(set.error()));
  }
  // cwd is the only required member; the others keep Kind's defaults when absent.
  if (!seen.contains("cwd")) return common::fail(json::missing_field("cwd"));
  return out;
}

template <class Kind, std::size_t N>
common::Result<Kind> kind_from_elements(const std::vector<Value>& kept, const std::array<Member<Kind>, N>& table,
                                        std::string_view struct_name) {
  Kind out;
  for (std::size_t i = 0; i < N; ++i) {
    const Member<Kind>& member = table[i];
    // Example for readonly (N is 4) with 2 elements: at i 2 networkAccess is a bool and is
    // skipped, then at i 3 ignoreMapping is text and fails with invalid_length(3, the struct
    // name).
    if (i >= kept.size()) {
      // Lists and flags fall back to their defaults; the text members (the first and the last) must be there.
      if (member.type == MemberType::kPathList || member.type == MemberType::kBool) continue;
      return common::fail(json::invalid_length(i, struct_name));
    }
    if (auto set = set_member(out, member, kept[i]); !set) return common::fail(std::move(set.error()));
  }
  // Surplus is checked after the loop, so a bad element among the first N is reported first; for
  // example, 9 elements for readwrite give invalid_length(9, "7 elements in sequence").
  if (kept.size() > N) {
    return common::fail(json::invalid_length(kept.size(), std::to_string(N) + " elements in sequence"));
  }
  return out;
}

// What stage 1 leaves for stage 2: the tag and the other members (object form) or elements (array form).
struct ReadDocument {
  std::size_t kind = 0;
  bool positional = false;
  std::vector<Value::Member> members;
  std::vector<Value> elements;
};

// Consumes one string and maps it to its index in kKindNames; an unknown name fails at the
// reader's position, with the accepted names listed.
common::Result<std::size_t> read_tag(json::Reader& reader) {
  auto name = reader.read_string("variant identifier");
  if (!name) return common::fail(std::move(name.error()));
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (*name == kKindNames[i]) return i;
  }
  return common::fail(reader.error_here(json::unknown_variant(*name, kKindNames)));
}

common::Result<ReadDocument> read_document(json::Reader& reader) {
  ReadDocument doc;
  const std::optional<char> container = reader.peek_container();
  if (container == '{') {
    if (auto begun = reader.begin_object("internally tagged enum SandboxPolicy"); !begun) {
      return common::fail(std::move(begun.error()));
    }
    // The tag may come anywhere among the keys; members before and after it are kept in their
    // order.
    bool have_tag = false;
    for (;;) {
      auto key = reader.next_key();
      if (!key) return common::fail(std::move(key.error()));
      if (!*key) break;
      if (**key == kTagKey) {
        if (have_tag) return common::fail(reader.error_here(json::duplicate_field(kTagKey)));
        auto tag = read_tag(reader);
        if (!tag) return common::fail(std::move(tag.error()));
        doc.kind = *tag;
        have_tag = true;
        continue;
      }
      auto value = reader.read_value();
      if (!value) return common::fail(std::move(value.error()));
      doc.members.push_back(Value::Member{.key = std::move(**key), .value = std::move(*value)});
    }
    if (!have_tag) return common::fail(reader.container_error(json::missing_field(kTagKey), '}'));
    if (auto ended = reader.end_object(); !ended) return common::fail(std::move(ended.error()));
    return doc;
  }
  if (container == '[') {
    doc.positional = true;
    if (auto begun = reader.begin_array("internally tagged enum SandboxPolicy"); !begun) {
      return common::fail(std::move(begun.error()));
    }
    auto first = reader.has_next_element();
    if (!first) return common::fail(std::move(first.error()));
    // An empty array has no tag, so it fails as a missing type field at the closing bracket.
    if (!*first) return common::fail(reader.container_error(json::missing_field(kTagKey), ']'));
    auto tag = read_tag(reader);
    if (!tag) return common::fail(std::move(tag.error()));
    doc.kind = *tag;
    for (;;) {
      auto more = reader.has_next_element();
      if (!more) return common::fail(std::move(more.error()));
      if (!*more) break;
      auto value = reader.read_value();
      if (!value) return common::fail(std::move(value.error()));
      doc.elements.push_back(std::move(*value));
    }
    if (auto ended = reader.end_array(); !ended) return common::fail(std::move(ended.error()));
    return doc;
  }
  // An empty or all-blank text has no value to describe.
  auto next = reader.peek();
  if (!next) return common::fail(std::move(next.error()));
  // When peek finds no character, the input is empty or blank, and the error is end of input
  // rather than a type error.
  if (!*next) return common::fail(reader.error_here(json::msg::kEofWhileParsingValue));
  return common::fail(reader.invalid_type_here("internally tagged enum SandboxPolicy"));
}

common::Result<SandboxPolicy> build_kind(const ReadDocument& doc) {
  switch (doc.kind) {
    case 0:
      // insecure_none allows no elements in the array form, while in the object form any other
      // members are ignored.
      if (doc.positional && !doc.elements.empty()) {
        return common::fail(json::invalid_length(doc.elements.size(), "0 elements in sequence"));
      }
      return SandboxPolicy{.kind = SandboxPolicy::InsecureNone{}};
    case 1: {
      auto kind = doc.positional ? kind_from_elements(doc.elements, kReadwriteMembers, kReadwriteStruct)
                                 : kind_from_members(doc.members, kReadwriteMembers);
      if (!kind) return common::fail(std::move(kind.error()));
      return SandboxPolicy{.kind = std::move(*kind)};
    }
    // Only index 2 reaches here, since read_tag returns nothing above 2.
    default: {
      auto kind = doc.positional ? kind_from_elements(doc.elements, kReadonlyMembers, kReadonlyStruct)
                                 : kind_from_members(doc.members, kReadonlyMembers);
      if (!kind) return common::fail(std::move(kind.error()));
      return SandboxPolicy{.kind = std::move(*kind)};
    }
  }
}

}  // namespace

common::Result<SandboxPolicy> SandboxPolicy::from_json(std::string_view text) {
  json::Reader reader(text);
  auto doc = read_document(reader);
  if (!doc) return common::fail(std::move(doc.error()));
  auto policy = build_kind(*doc);
  // A policy error is returned as it is, ahead of any error in the trailing text.
  if (!policy) return policy;
  // The tail is looked at only once the document itself is sound: a broken policy is the more useful report.
  if (auto ended = reader.end(); !ended) return common::fail(std::move(ended.error()));
  return policy;
}

bool SandboxPolicy::network_access() const {
  if (const auto* rw = std::get_if<WorkspaceReadwrite>(&kind)) return rw->network_access;
  if (const auto* ro = std::get_if<WorkspaceReadonly>(&kind)) return ro->network_access;
  // insecure_none has no networkAccess member and reads as false.
  return false;
}

}  // namespace sandbox
