// What a build clears from the cache directory before it starts: the spill and staging directories that ended
// builds left behind (killed, their console closed) with their lock files, and the old index directories that a
// replacement had moved aside. What a running build holds stays: its OwnerLock (owner_lock.h) says so.
//
//   remove_leftovers(cache_dir);   // at the start of a build
//
// Why a sweep at the start: a build that is killed cleans nothing up, so the next one does it.
#pragma once

#include <filesystem>

namespace pellum {

// Removes from `cache_dir` the spill and staging directories, and their lock files, that no running build
// holds (the lock file absent, or no process holding it), and the stale index directories a replacement had
// moved aside. Best effort and silent: a build does not fail over another build's leftovers.
void remove_leftovers(const std::filesystem::path& cache_dir);

}  // namespace pellum
