// The command line of pellumctl: one subcommand, `build`, and its five options.
//
//   auto outcome = common::cli::parse(pellum::cli_command(), args);
//   if (auto* m = std::get_if<common::cli::Matches>(&outcome)) { auto build = pellum::build_options(*m); ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"  // common
#include "error.h"
#include "filter.h"

namespace pellum {

inline constexpr std::uint64_t kMebibyte = 1024 * 1024;
// The smallest memory limit a build runs with, in mebibytes: below this the spills would never end.
inline constexpr std::uint64_t kMinimumMemoryLimitMb = 64;

// The parsed `build` subcommand.
struct Build {
  std::string worktree;                  // never empty; "." by default
  std::optional<std::string> commit;     // checked by the build, not by the command line
  std::optional<std::string> cache_path;
  std::optional<FilterKind> filter;
  std::uint64_t memory_limit = 0;        // mebibytes
};

// The declarations the parser is driven by; computes the default memory limit on first use.
const common::cli::Command& cli_command();

// A quarter of the physical memory in mebibytes, never below 64, as decimal text; computed once.
std::string default_memory_limit();
// The same from a given total; a total of 0 stands for a failed query.
std::string memory_limit_for_total(std::uint64_t total_bytes);

// A decimal number of the unsigned 64-bit range with an optional leading '+'.
common::Result<std::uint64_t> parse_memory_limit(std::string_view text);

Build build_options(const common::cli::Matches& matches);

}  // namespace pellum
