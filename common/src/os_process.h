// Facts about the running process that both programs put into names and records.
//
//   auto staging = cache_dir / ("staging." + std::to_string(common::current_process_id()));
//
// Why here: the id names staging directories, log records and the launcher marker alike, and one call keeps
// the system headers out of the files that use it.
#pragma once

#include <cstdint>

namespace common {

// The system's id of this process (GetCurrentProcessId, getpid).
std::uint32_t current_process_id();

}  // namespace common
