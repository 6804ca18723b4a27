// The build command: everything pellumctl does once its command line is parsed, one build reported as one JSON line.
//
//   std::string line = pellum::run_build(build, [](std::string_view note) { write_stderr(note); });
//   write_stdout(line);   // {"success":[n,"dir"],"error":null} or {"success":null,"error":"..."}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command_line.h"

namespace pellum {

// The result line, without its line feed: exactly one of the two is set.
std::string format_build_output(const std::optional<std::pair<std::uint64_t, std::string>>& success,
                                const std::optional<std::string>& error);

// The byte limit of the postings for a limit in mebibytes: at least 64 MiB, saturating instead of wrapping.
std::uint64_t memory_limit_bytes(std::uint64_t megabytes);

// What the result line says of a build that ran out of memory.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// Runs one build and returns the result line. `note` receives the standard-error lines (each with its
// line feed) in the order they are to be written. A thread the system would not start and memory that ran out
// fail the build in the line, as every other error does.
std::string run_build(const Build& build, const std::function<void(std::string_view)>& note);

}  // namespace pellum
