// The sandbox policy: what the launcher lets the command write, decoded from the --sandbox-policy JSON text.
//
//   auto policy = sandbox::SandboxPolicy::from_json(R"({"type":"workspace_readonly","cwd":"C:\\w"})");
//   if (!policy) return fail("Failed to parse sandbox policy: " + policy.error().message());
//   if (policy->network_access()) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace sandbox {

struct SandboxPolicy {
  struct InsecureNone {
    bool operator==(const InsecureNone&) const = default;
  };
  struct WorkspaceReadwrite {
    std::string cwd;
    std::vector<std::string> additional_readwrite_paths;
    std::vector<std::string> additional_readonly_paths;
    bool network_access = false;
    bool disable_tmp_write = false;
    bool block_git_writes = false;
    std::optional<std::string> ignore_mapping;
    bool operator==(const WorkspaceReadwrite&) const = default;
  };
  struct WorkspaceReadonly {
    std::string cwd;
    std::vector<std::string> additional_readonly_paths;
    bool network_access = false;
    std::optional<std::string> ignore_mapping;
    bool operator==(const WorkspaceReadonly&) const = default;
  };

  // In the order of the kinds' index (the positional form's tag table).
  std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly> kind;

  // The whole document: an object tagged by "type", or an array whose first element is the tag and whose
  // others are the members in declaration order. The error's message is the text the caller shows.
  static common::Result<SandboxPolicy> from_json(std::string_view text);

  bool is_insecure_none() const { return std::holds_alternative<InsecureNone>(kind); }
  // False for InsecureNone, which has no such member (its network treatment is decided by the caller).
  bool network_access() const;
  bool operator==(const SandboxPolicy&) const = default;
};

}  // namespace sandbox
