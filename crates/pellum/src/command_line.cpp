/*
 * Declares pellumctl's command line and turns its matches into a Build. cli_command builds the
 * declaration once. Its memory-limit option defaults to a quarter of physical memory and is vetted
 * by parse_memory_limit through the option's check, so build_options can take the parsed limit
 * without testing it. Physical memory comes from GlobalMemoryStatusEx on Windows and from sysconf
 * elsewhere, with 0 for a failed query.
 */
#include "command_line.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pellum {
namespace {

// 64 MiB in bytes (67108864), the floor applied before converting back to mebibytes.
constexpr std::uint64_t kMinimumLimitBytes = kMinimumMemoryLimitMb * kMebibyte;

constexpr std::string_view kMemoryLimitHelp =
    "Memory limit in megabytes for building the index. Uses disk spilling for memory-bounded indexing. This is "
    "useful for very large repositories that would otherwise exhaust available memory. Defaults to 25% of total "
    "system RAM. Very low values are clamped to a minimum to prevent pathological behavior";

std::uint64_t total_physical_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  // The structure's size must be set before the call, or the query fails.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // A failed or unsupported query gives -1; 0 then stands for failure, and memory_limit_for_total
  // falls back to the floor.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

common::cli::Command make_command() {
  using common::cli::Option;
  using common::cli::ValueKind;
  common::cli::Command build{
      .name = "build",
      .about = "Build a fresh index from a git commit",
      .options = {
          Option{.long_name = "worktree", .short_name = 'w', .value_name = "WORKTREE",
                 .help = "Repository worktree path", .kind = ValueKind::kOsPath, .default_value = "."},
          Option{.long_name = "commit", .short_name = 'c', .value_name = "COMMIT",
                 .help = "Git commit SHA to index (defaults to HEAD)", .kind = ValueKind::kText},
          Option{.long_name = "cache-path", .short_name = 'C', .value_name = "CACHE_PATH", .kind = ValueKind::kOsPath},
          Option{.long_name = "filter", .short_name = 'f', .value_name = "FILTER", .kind = ValueKind::kOsText,
                 .possible_values = {filter_kind_value_names().begin(), filter_kind_value_names().end()}},
          Option{.long_name = "memory-limit", .short_name = 'M', .value_name = "MB", .help = std::string(kMemoryLimitHelp),
                 .kind = ValueKind::kOsText, .default_value = default_memory_limit(),
                 .check = [](std::string_view v) -> std::optional<std::string> {
                   auto parsed = parse_memory_limit(v);
                   if (parsed) return std::nullopt;
                   return parsed.error().message();
                 }},
      }};
  return common::cli::Command{
      .name = "pellumctl",
      .about = "Pellum index management tool",
      .subcommands = {std::move(build)},
      .subcommand_required = true,
  };
}

}  // namespace

std::string memory_limit_for_total(std::uint64_t total_bytes) {
  // The floor is applied in bytes before dividing: 16 GiB gives "4096", while 100 MiB and 0 both
  // give "64".
  return std::to_string(std::max(total_bytes / 4, kMinimumLimitBytes) / kMebibyte);
}

std::string default_memory_limit() {
  // Computed on the first call only; the option's default and build_options both use this text.
  static const std::string text = memory_limit_for_total(total_physical_memory());
  return text;
}

common::Result<std::uint64_t> parse_memory_limit(std::string_view text) {
  if (text.empty()) return common::fail("cannot parse integer from empty string");
  if (text.front() == '-') return common::fail("a memory limit cannot be negative");
  // One '+' is accepted and dropped; a lone '+' is then empty and reported as an invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return common::fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return common::fail("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + digit would pass UINT64_MAX. The loop goes on,
    // so a later non-digit is still reported as an invalid digit, as in "99999999999999999999x".
    if (value > (UINT64_MAX - digit) / 10) too_large = true;
    value = value * 10 + digit;
  }
  if (too_large) return common::fail("number too large to fit in target type");
  return value;
}

const common::cli::Command& cli_command() {
  static const common::cli::Command command = make_command();
  return command;
}

Build build_options(const common::cli::Matches& matches) {
  Build build;
  build.worktree = matches.value("worktree").value_or(".");
  build.commit = matches.value("commit");
  build.cache_path = matches.value("cache-path");
  if (auto name = matches.value("filter")) build.filter = parse_filter_kind(*name);
  // The option's check has already accepted the given text, and the default is digits only, so the
  // result is taken unchecked.
  build.memory_limit = *parse_memory_limit(matches.value("memory-limit").value_or(default_memory_limit()));
  return build;
}

}  // namespace pellum
